// The IDNA step on Windows, which has no ICU: the table-driven UTS #46 processing.
#include "base/idna.hpp"

namespace kadrel::idna {

std::optional<std::string> domain_to_ascii(std::string_view domain) { return uts46_to_ascii(domain); }

}  // namespace kadrel::idna
