#pragma once
// GuidanceState: the current guide frame and the key of the last frame shown. The key lock is
// always taken before the frame lock; only the overlay synchronisation holds both.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.hpp"
#include "base/wakeup.hpp"

namespace kadrel::guidance {

enum class GuideItemKind { Pointer, Halo, Arrow, Rectangle, VisualClick, Message, Step };

struct GuideItem {
  std::string id;
  GuideItemKind kind = GuideItemKind::Pointer;
  double x = 0;
  double y = 0;
  std::optional<double> endX;
  std::optional<double> endY;
  std::optional<std::string> text;
  std::optional<std::uint8_t> step;
  bool operator==(const GuideItem&) const = default;
};

// What a technician wants drawn over one monitor. Every holder keeps its own copy.
struct GuideFrame {
  std::string sessionId;
  std::string grantId;
  std::string monitorId;
  std::string mode;
  bool consentRecorded = false;
  std::uint64_t sequence = 0;
  std::uint64_t expiresAtMs = 0;
  std::vector<GuideItem> items;
  bool operator==(const GuideFrame&) const = default;
};

struct FrameKey {
  std::string sessionId;
  std::string grantId;
  std::uint64_t sequence = 0;
  bool operator==(const FrameKey&) const = default;
};

struct GuidanceState {
  // The key of the last frame handed to a ready overlay page.
  Guarded<std::optional<FrameKey>> shownKey;
  Guarded<std::optional<GuideFrame>> frame;
  // True while `frame` may hold a frame (written under the frame lock): the monitor watch runs
  // only then, and otherwise waits for `frameStoredWakeup`, notified each time a frame is stored.
  std::atomic<bool> frameStored{false};
  Wakeup frameStoredWakeup;
  // The journal has said once in this run that this desktop cannot show the overlay.
  std::atomic<bool> overlayRefusalRecorded{false};
  // The session the overlay was last made for by the engine's preparation.
  Guarded<std::string> overlaySession;
};

}  // namespace kadrel::guidance
