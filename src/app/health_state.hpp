#pragma once
// HealthState: the health status, the preferences and the notification centre, each behind its
// own lock, and the revision counter bumped by preference saves and pilot changes.
#include <atomic>
#include <cstdint>

#include "base/guarded.hpp"
#include "app/health_records.hpp"

namespace kadrel::health {

struct HealthState {
  Guarded<HealthStatus> status;
  Guarded<Preferences> preferences;
  Guarded<Center> center;
  std::atomic<std::uint64_t> revision{0};
};

}  // namespace kadrel::health
