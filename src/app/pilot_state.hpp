#pragma once
// PilotState: at most one staging scenario with its expiry.
#include <cstdint>
#include <optional>
#include <string>

#include "base/guarded.hpp"

namespace kadrel::pilot {

struct Scenario {
  std::optional<std::string> scenario;
  std::uint64_t expiresAtMs = 0;
};

struct PilotState {
  Guarded<Scenario> current;
};

}  // namespace kadrel::pilot
