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

namespace kadrel::updates {

// Background task: the automatic update check scheduler.
Task<void> update_scheduler(App& app);

}  // namespace kadrel::updates
