#pragma once
// The remote-assistance engine loop: one pass sends the signed heartbeat, posts the consent
// notice, confirms an authorised start, records the runtime state, stops capture when no
// session runs, hands the guide frame to the overlay and refreshes the tray.
#include <chrono>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "engine/models.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::engine {

enum class PassEnd { Offline, NotAgent, InProgress, Idle };

// The wait before the next pass: 5 s, 1 s, 10 s or 60 s.
std::chrono::seconds period_after(PassEnd end);

// Whether an authorised session may be started now (every condition of the start gate).
struct StartGate {
  bool replyOk = false;
  bool agentRole = false;
  bool accessGranted = false;
  bool mainWindowVisible = false;
  const AgentRemoteSession* session = nullptr;
  const std::optional<std::string>* stoppedSessionId = nullptr;
};
bool start_allowed(const StartGate& gate);

// One pass; answers how it ended.
Task<PassEnd> run_engine_pass(App& app);

}  // namespace kadrel::engine
