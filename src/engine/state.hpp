#pragma once
// The engine's shared states: the capture policy (one lock per field), the remote runtime state
// and the screen-capture resources.
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/json.hpp"

namespace kadrel::engine {

struct CapturePolicy {
  Guarded<std::string> role{std::string("agent")};
  Guarded<std::optional<std::string>> stoppedSessionId;
  Guarded<bool> capturePaused{false};
};

// The current session as the agent back end describes it; the full record is read strictly.
struct AgentRemoteSession {
  std::string sessionId;
  std::string status;
  Json raw;  // the record as received, for the snapshot
};

struct RuntimeFields {
  bool serverConnected = false;
  std::optional<std::string> lastHeartbeatAt;
  bool transportEnabled = false;
  std::optional<AgentRemoteSession> session;
  std::optional<std::string> lastError;
};

struct RemoteRuntimeState {
  Guarded<RuntimeFields> runtime;
};

// Screen-capture resources; this build holds none.
struct CaptureResources {
  bool active = false;
};

struct ScreenCaptureState {
  Guarded<CaptureResources> resources;
};

}  // namespace kadrel::engine
