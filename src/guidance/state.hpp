#pragma once
// GuidanceState: the current guide frame and the key of the last frame shown. The key lock is
// always taken before the frame lock.
#include <cstdint>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/json.hpp"

namespace kadrel::guidance {

struct FrameKey {
  std::string sessionId;
  std::string grantId;
  std::uint64_t sequence = 0;
  bool operator==(const FrameKey&) const = default;
};

struct GuidanceState {
  Guarded<std::optional<FrameKey>> shownKey;
  Guarded<std::optional<Json>> frame;  // the current GuideFrame as checked
};

}  // namespace kadrel::guidance
