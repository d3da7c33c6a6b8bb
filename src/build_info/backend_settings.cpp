#include "build_info/build_info.hpp"
#include "context/build_settings.hpp"

namespace kadrel::build_info {

std::string built_in_origin() { return context::settings::kBackendOrigin; }

std::optional<std::string> built_in_ca_file() {
  if (*context::settings::kBackendCaFile == '\0') return std::nullopt;
  return std::string(context::settings::kBackendCaFile);
}

}  // namespace kadrel::build_info
