#include "auth/account.hpp"

#include "auth/texts.hpp"
#include "app/app.hpp"

namespace kadrel::auth {

Result<AccountGuard> lock_auth_state(App& app) {
  auto guard = app.auth.account.lock();
  if (!guard) return fail(texts::kStateUnavailable);
  return std::move(*guard);
}

std::optional<Credential> clone_session(const AccountFields& fields) { return fields.session; }

std::optional<Credential> unexpired_session(const App& app, std::optional<Credential> session) {
  if (session && now_unix_seconds(app.clock) < session->expires) return session;
  return std::nullopt;
}

Result<HeldSession> current_session(App& app) {
  auto guard = lock_auth_state(app);
  if (!guard) return fail(guard.error());
  auto held = unexpired_session(app, clone_session(**guard));
  if (!held) return fail(texts::kSignInFirst);
  return HeldSession{std::move(*held), (*guard)->generation};
}

AuthSnapshot snapshot_of(const AccountFields& fields) {
  return AuthSnapshot{fields.signedIn, fields.connected, fields.pending, fields.error, fields.profile};
}

Result<AuthSnapshot> auth_snapshot(App& app) {
  auto guard = lock_auth_state(app);
  if (!guard) return fail(guard.error());
  return snapshot_of(**guard);
}

Json auth_snapshot_json(const AuthSnapshot& snapshot) {
  Json out = Json::object();
  out["signedIn"] = snapshot.signedIn;
  out["connected"] = snapshot.connected;
  out["pending"] = snapshot.pending;
  out["error"] = snapshot.error ? Json(*snapshot.error) : Json();
  out["profile"] = snapshot.profile ? *snapshot.profile : Json();
  return out;
}

std::string write_auth_snapshot_json(const AuthSnapshot& snapshot) {
  auto text = dump_json(auth_snapshot_json(snapshot));
  return text ? *text : std::string("null");
}

bool device_listed(const Json& devices, std::string_view device_id) {
  if (!devices.is_array()) return false;
  for (const auto& element : devices) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id != element.end() && id->is_string() && id->get_ref<const std::string&>() == device_id) return true;
  }
  return false;
}

bool is_device_associated(App& app, std::string_view device_id, std::string_view origin) {
  auto guard = app.auth.account.lock();
  if (!guard) return false;
  const AccountFields& fields = **guard;
  if (!fields.session || fields.session->origin != origin) return false;
  if (!(now_unix_seconds(app.clock) < fields.session->expires)) return false;
  if (!fields.connected) return false;
  const std::uint64_t now = now_unix_seconds(app.clock);
  if (now < fields.profileFetchedAt || now > fields.profileFetchedAt + 60) return false;
  if (!fields.profile || !fields.profile->is_object()) return false;
  const auto devices = fields.profile->find("devices");
  if (devices == fields.profile->end() || !devices->is_array()) return false;
  return device_listed(*devices, device_id);
}

void on_connection_lost(App& app) {
  app.hooks.stop_screen_capture();
  auto runtime = app.remote.runtime.lock();
  if (!runtime) return;
  (*runtime)->session.reset();
  (*runtime)->serverConnected = false;
  (*runtime)->transportEnabled = false;
}

std::string login_window_label(std::uint64_t generation) {
  return std::string(texts::kLoginLabelPrefix) + std::to_string(generation);
}

}  // namespace kadrel::auth
