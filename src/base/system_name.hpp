#pragma once
// The operating system this build runs on, as the program's texts name it ("Linux",
// "Windows"). The platform layer the build compiles defines KADREL_SYSTEM_NAME as a string
// literal for every target (src/platform/<system>/CMakeLists.txt), so sentences that name the
// system are composed at compile time: "La protection " KADREL_SYSTEM_NAME " de ...".
#include <string_view>

namespace kadrel {

inline constexpr std::string_view kSystemName = KADREL_SYSTEM_NAME;

}  // namespace kadrel
