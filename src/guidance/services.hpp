#pragma once
// What the setup step and other folders call of this folder.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::guidance {

// Background task: the guidance monitor watch, every 100 ms.
Task<void> watch_guidance_monitor(App& app);

}  // namespace kadrel::guidance
