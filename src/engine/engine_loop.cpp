#include "engine/engine_loop.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "engine/account_link.hpp"
#include "engine/policy.hpp"
#include "engine/runtime_state.hpp"
#include "engine/services.hpp"
#include "engine/signed_request.hpp"
#include "engine/texts.hpp"
#include "guidance/overlay.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::engine {
namespace {

enum class Outcome { NotLinked, Failed, Heard };

struct PassResult {
  Outcome outcome = Outcome::NotLinked;
  std::string error;  // failed
  HeartbeatResponse reply;
  std::optional<std::string> startError;
};

std::optional<std::string> stopped_session(App& app) {
  auto stopped = app.capture.stoppedSessionId.lock();
  if (!stopped) return std::nullopt;
  return **stopped;
}

// The sentence of a signed request that did not give a usable record.
std::string reply_failure(const AgentReply& reply, std::string_view unreachable, std::string_view refused,
                          std::string_view unreadable) {
  switch (reply.outcome) {
    case ReplyOutcome::NoReply: return std::string(unreachable) + " : " + reply.description;
    case ReplyOutcome::Refused: return std::string(refused) + " : " + reply.description;
    default: return std::string(unreadable) + " : " + reply.description;
  }
}

bool health_sharing_enabled(App& app) {
  auto preferences = app.health.preferences.lock();
  return preferences && (*preferences)->healthSharingEnabled;
}

Task<std::optional<std::string>> start_session(App& app, const EnrollmentState& enrollment,
                                               HeartbeatResponse& reply) {
  AgentRemoteSession& session = *reply.session;
  if (!account_lists_device(app, enrollment.deviceId, enrollment.serverBase)) {
    co_return std::string(texts::kAccessRevoked);
  }
  const std::string device_id = enrollment.deviceId;
  const std::string session_id = session.id;
  // Named before the wait: temporaries inside a co_await expression are not safe here.
  BodyBuilder builder = [device_id, session_id]() -> Result<std::string> {
    auto body = write_start_session_request(device_id, session_id);
    if (!body) return fail(texts::kStartPrepare, body.error());
    return body;
  };
  auto sent = co_await send_signed_agent_request(app, enrollment, texts::kStartPath, builder);
  if (!sent) co_return sent.error();
  if (sent->outcome != ReplyOutcome::Answered) {
    co_return reply_failure(*sent, texts::kStartUnreachable, texts::kStartRefused, texts::kStartInvalid);
  }
  auto started = read_start_session_response(sent->body);
  if (!started) co_return std::string(texts::kStartInvalid) + " : " + started.error();
  if (started->status != texts::kActive || started->sessionId != session.id) {
    co_return std::string(texts::kStartNotConfirmed);
  }
  session.status = started->status;
  session.startedAt = started->startedAt;
  reply.transportEnabled = started->transportEnabled;
  co_return std::nullopt;
}

}  // namespace

std::chrono::seconds period_after(PassEnd end) {
  switch (end) {
    case PassEnd::Offline: return std::chrono::seconds(5);
    case PassEnd::NotAgent: return std::chrono::seconds(1);
    case PassEnd::InProgress: return std::chrono::seconds(10);
    case PassEnd::Idle: return std::chrono::seconds(60);
  }
  return std::chrono::seconds(60);
}

bool start_allowed(const StartGate& gate) {
  if (!gate.replyOk || !gate.agentRole || !gate.accessGranted || !gate.mainWindowVisible) return false;
  if (gate.session == nullptr || gate.session->status != texts::kAuthorized) return false;
  if (!gate.session->consentedAt) return false;
  if (gate.stoppedSessionId != nullptr && *gate.stoppedSessionId &&
      **gate.stoppedSessionId == gate.session->id) {
    return false;
  }
  return true;
}

Task<PassEnd> run_engine_pass(App& app) {
  if (app.hooks.current_pilot_scenario() == std::optional<std::string>(std::string(texts::kOfflineScenario))) {
    stop_screen_capture(app);
    co_return PassEnd::Offline;
  }
  if (!is_agent_role(app)) {
    stop_screen_capture(app);
    co_return PassEnd::NotAgent;
  }
  std::optional<std::string> previous_id;
  {
    auto runtime = app.remote.runtime.lock();
    if (runtime && (*runtime)->session) previous_id = (*runtime)->session->id;
  }

  PassResult pass;
  std::optional<EnrollmentState> enrollment;
  if (auto loaded = load_enrollment(app); !loaded) {
    pass.outcome = Outcome::Failed;
    pass.error = loaded.error();
  } else if (!*loaded) {
    pass.outcome = Outcome::NotLinked;
  } else {
    enrollment = std::move(**loaded);
    const bool allowed = health_sharing_enabled(app) || device_access_granted(app);
    if (!allowed) {
      pass.outcome = Outcome::NotLinked;
    } else {
      const std::string device_id = enrollment->deviceId;
      BodyBuilder builder = [&app, device_id]() -> Result<std::string> {
        auto stopped = app.capture.stoppedSessionId.lock();
        if (!stopped) return fail(std::string(texts::kStopLockHeartbeat));
        auto body = write_heartbeat_request(device_id, **stopped);
        if (!body) return fail(texts::kHeartbeatPrepare, body.error());
        return body;
      };
      auto sent = co_await send_signed_agent_request(app, *enrollment, texts::kHeartbeatPath, builder);
      if (!sent) {
        pass.outcome = Outcome::Failed;
        pass.error = sent.error();
      } else if (sent->outcome != ReplyOutcome::Answered) {
        pass.outcome = Outcome::Failed;
        pass.error = reply_failure(*sent, texts::kHeartbeatUnreachable, texts::kHeartbeatRefused,
                                   texts::kHeartbeatInvalid);
      } else if (auto reply = read_heartbeat_response(sent->body); !reply) {
        pass.outcome = Outcome::Failed;
        pass.error = std::string(texts::kHeartbeatInvalid) + " : " + reply.error();
      } else {
        pass.outcome = Outcome::Heard;
        pass.reply = std::move(*reply);
      }
    }
  }

  if (pass.outcome == Outcome::Heard) {
    auto& reply = pass.reply;
    if (reply.ok && reply.session && reply.session->status == texts::kWaitingConsent) {
      const std::string key = std::string(texts::kConsentKeyPrefix) + reply.session->id;
      if (key.size() <= 160) {
        health::NoticeRequest notice;
        notice.title = std::string(texts::kConsentTitle);
        notice.message = "";
        notice.section = std::string(texts::kConsentSection);
        notice.category = std::string(texts::kConsentCategory);
        notice.key = key;
        notice.cooldownSeconds = texts::kConsentCooldownSeconds;
        app.hooks.post_notice(notice);
      }
    }
    const auto stopped = stopped_session(app);
    StartGate gate;
    gate.replyOk = reply.ok;
    gate.agentRole = gate.replyOk && is_agent_role(app);
    gate.accessGranted = gate.agentRole && device_access_granted(app);
    gate.mainWindowVisible = gate.accessGranted && is_main_window_visible(app);
    gate.session = reply.session ? &*reply.session : nullptr;
    gate.stoppedSessionId = &stopped;
    if (start_allowed(gate)) pass.startError = co_await start_session(app, *enrollment, reply);
  }

  bool stop_capture = false;
  bool heard_and_kept = false;
  {
    auto runtime = app.remote.runtime.lock();
    if (runtime) {
      RuntimeFields& state = **runtime;
      // A cause may carry what a peer or the system wrote (a path, a description); the state
      // keeps it as valid UTF-8 so that the snapshot can always be written.
      auto stored_cause = [](const std::optional<std::string>& cause) {
        return cause ? std::optional<std::string>(replace_invalid_utf8(*cause)) : std::nullopt;
      };
      auto not_linked = [&state] {
        state.serverConnected = false;
        state.transportEnabled = false;
        state.session.reset();
        state.lastError.reset();
      };
      switch (pass.outcome) {
        case Outcome::NotLinked:
          not_linked();
          stop_capture = true;
          break;
        case Outcome::Failed:
          state.serverConnected = false;
          state.transportEnabled = false;
          state.lastError = stored_cause(pass.error);
          stop_capture = true;
          break;
        case Outcome::Heard: {
          // Window facts come from the shell's mirror, so asking under this lock never waits
          // for the UI thread.
          if (!is_agent_role(app) || !device_access_granted(app)) {
            not_linked();
            stop_capture = true;
            break;
          }
          heard_and_kept = true;
          auto& reply = pass.reply;
          state.serverConnected = reply.ok;
          auto heard_at = now_unix_ms_text(app.clock);
          state.lastHeartbeatAt = heard_at ? std::optional<std::string>(*heard_at) : std::nullopt;
          state.transportEnabled = reply.ok && reply.transportEnabled;
          if (is_main_window_visible(app)) {
            state.session = std::move(reply.session);
          } else {
            state.session.reset();
          }
          state.lastError = stored_cause(pass.startError);
          stop_capture = !(reply.ok && state.session && previous_id && state.session->id == *previous_id &&
                           state.session->status == texts::kActive);
          break;
        }
      }
      std::optional<std::string> now_id;
      if (state.session) now_id = state.session->id;
      if (heard_and_kept && now_id != previous_id) {
        if (auto paused = app.capture.capturePaused.lock()) paused->get() = false;
      }
    }
  }
  if (stop_capture) stop_screen_capture(app);

  std::optional<guidance::GuideFrame> frame;
  bool in_progress = false;
  std::string session_id;
  {
    auto runtime = app.remote.runtime.lock();
    if (runtime && (*runtime)->session) {
      const auto& session = *(*runtime)->session;
      if (session.guidanceFrame) frame = *session.guidanceFrame;
      in_progress = is_session_in_progress_status(session.status);
      session_id = session.id;
    }
  }
  // The overlay's page loads, hidden, as soon as a session may become active: the first frame
  // often comes with the very heartbeat that starts the session, and finds the page ready. It
  // draws nothing until a frame is authorised, and goes with the session.
  if (in_progress) {
    guidance::prepare_guidance_overlay(app, session_id);
  } else {
    guidance::drop_guidance_overlay(app);
  }
  if (frame) {
    (void)guidance::sync_guidance_overlay(app, *frame);
  } else {
    guidance::clear_guidance_overlay(app);
  }
  app.hooks.refresh_tray_tooltip();
  co_return remote_session_in_progress(app) ? PassEnd::InProgress : PassEnd::Idle;
}

Task<void> run_remote_engine(App& app) {
  co_await run_periodic([&app]() -> Task<std::chrono::steady_clock::duration> {
    const PassEnd end = co_await run_engine_pass(app);
    co_return period_after(end);
  });
}

}  // namespace kadrel::engine
