#include "engine/guide_check.hpp"

#include "app/app.hpp"
#include "base/clock.hpp"
#include "engine/account_link.hpp"
#include "engine/runtime_state.hpp"

namespace kadrel::engine {

bool guide_session_authorised(App& app, const guidance::GuideFrame& frame) {
  auto enrollment = load_enrollment(app);
  if (!enrollment || !*enrollment) return false;
  if (!account_lists_device(app, (*enrollment)->deviceId, (*enrollment)->serverBase)) return false;

  std::string held_id;
  {
    auto runtime = app.remote.runtime.lock();
    if (!runtime) return false;
    auto role = app.capture.role.lock();
    if (!role) return false;
    auto stopped = app.capture.stoppedSessionId.lock();
    if (!stopped) return false;
    bool paused = false;
    {
      auto paused_lock = app.capture.capturePaused.lock();
      if (!paused_lock) return false;
      paused = **paused_lock;
    }
    const auto text = now_unix_ms_text(app.clock);
    if (!text) return false;
    const auto again = parse_unsigned_decimal(*text);
    if (!again) return false;
    if (!is_active_agent_session(**runtime, *again, **role, **stopped, paused)) return false;
    if (!(*runtime)->session) return false;
    held_id = (*runtime)->session->id;
  }
  if (held_id != frame.sessionId) return false;
  auto runtime = app.remote.runtime.lock();
  if (!runtime) return false;
  const auto& session = (*runtime)->session;
  return session && session->guidanceConsentedAtMs.has_value() && session->guidanceGrantId.has_value() &&
         *session->guidanceGrantId == frame.grantId;
}

}  // namespace kadrel::engine
