#pragma once
// The operating system this build runs on, as the program's texts name it ("Linux",
// "Windows"). The base library defines KADREL_SYSTEM_NAME as a string literal for every target
// from itself on, by the system it is built for (src/base/CMakeLists.txt), so sentences that
// name the system are composed at compile time: "La protection " KADREL_SYSTEM_NAME " de ...".
#include <string_view>

namespace kadrel {

inline constexpr std::string_view kSystemName = KADREL_SYSTEM_NAME;

}  // namespace kadrel
