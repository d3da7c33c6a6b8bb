#pragma once
// What a guide frame needs to be authorised, besides a visible main window: an enrollment listed
// by the signed-in account, and an active, consented session ("sess-1") with a fresh heartbeat
// and the grant "grant-1". Header-only; the benchmarks use it too.
#include <string>

#include "base/clock.hpp"
#include "engine/enrollment.hpp"
#include "engine/guide_check.hpp"
#include "app/app.hpp"

namespace kadrel::guidance {

inline constexpr const char* kGuideOrigin = "https://recette.tuvik.example";

// Installs the engine's part of the check, as the wiring does, and the state above. False when
// the enrollment could not be written.
inline bool authorise_guidance(App& app, const Clock& clock) {
  app.hooks.guide_session_authorised = [&app](const GuideFrame& f) { return engine::guide_session_authorised(app, f); };
  if (!engine::save_enrollment(app, {"dev-1", kGuideOrigin, "key"})) return false;
  {
    auto account = app.auth.account.lock();
    (*account)->session = auth::Credential{"token", kGuideOrigin, now_unix_seconds(clock) + 3600};
    (*account)->signedIn = true;
    (*account)->connected = true;
    (*account)->profile = Json{{"devices", Json::array({Json{{"id", "dev-1"}}})}};
    (*account)->profileFetchedAt = now_unix_seconds(clock);
  }
  auto runtime = app.remote.runtime.lock();
  (*runtime)->serverConnected = true;
  (*runtime)->lastHeartbeatAt = std::to_string(now_unix_ms(clock));
  engine::AgentRemoteSession session;
  session.id = "sess-1";
  session.status = "ACTIVE";
  session.consentedAt = "c";
  session.startedAt = "s";
  session.guidanceGrantId = "grant-1";
  session.guidanceConsentedAtMs = 1;
  (*runtime)->session = session;
  return true;
}

}  // namespace kadrel::guidance
