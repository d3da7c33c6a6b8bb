#pragma once
// The arguments this process was started with, as the system hands them over, each one a UTF-8
// text, the program's own name first: on Linux the kernel's argument list, on Windows the
// process's command line split by the system's own rules (quotes, backslashes) and converted
// from UTF-16 (an unpaired surrogate becomes U+FFFD).
#include <string>
#include <vector>

namespace kadrel::platform {

std::vector<std::string> process_arguments();

}  // namespace kadrel::platform
