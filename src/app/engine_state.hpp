#pragma once
// The engine's shared states: the capture policy (one lock per field), the remote runtime state
// and the screen-capture resources.
#include <cstdint>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "app/async_mutex.hpp"
#include "app/guidance_state.hpp"

namespace kadrel::engine {

struct CapturePolicy {
  Guarded<std::string> role{std::string("agent")};
  Guarded<std::optional<std::string>> stoppedSessionId;
  Guarded<bool> capturePaused{false};
};

// One remote-assistance session as the agent back end describes it.
struct AgentRemoteSession {
  std::string id;
  std::string status;
  std::string accessType;
  std::string expiresAt;
  std::optional<std::string> consentedAt;
  std::optional<std::string> startedAt;
  std::optional<std::string> requestId;
  std::optional<std::string> interventionId;
  std::string technicianName;
  std::optional<std::string> guidanceGrantId;
  std::optional<std::uint64_t> guidanceConsentedAtMs;
  std::optional<guidance::GuideFrame> guidanceFrame;
  bool operator==(const AgentRemoteSession&) const = default;
};

struct RuntimeFields {
  bool serverConnected = false;
  std::optional<std::string> lastHeartbeatAt;
  bool transportEnabled = false;
  std::optional<AgentRemoteSession> session;
  std::optional<std::string> lastError;
  // Filled only in snapshots, from the capture policy.
  bool capturePaused = false;
  bool locallyStopped = false;
};

struct RemoteRuntimeState {
  Guarded<RuntimeFields> runtime;
  // Serialises the creation of the device key and enrollment, so two enrollments at once
  // cannot register a key whose file the other one then replaces.
  AsyncMutex identityGate;
};

// Screen-capture resources; this build never creates any.
struct CaptureResources {
  bool frameHeld = false;
  bool session = false;
  std::optional<std::string> buffer;
};

struct ScreenCaptureState {
  Guarded<CaptureResources> resources;
};

}  // namespace kadrel::engine
