#pragma once
// The account state's operations: locking, the page's snapshot, the device-association test
// and what a lost account connection does to the assistance state.
#include <optional>
#include <string>
#include <string_view>

#include "app/auth_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::auth {

using AccountGuard = Guarded<AccountFields>::Guard;

struct AuthSnapshot {
  bool signedIn = false;
  bool connected = false;
  bool pending = false;
  std::optional<std::string> error;
  std::optional<Json> profile;
};

// The guard, or "Connexion indisponible." when the state is poisoned.
Result<AccountGuard> lock_auth_state(App& app);
std::optional<Credential> clone_session(const AccountFields& fields);
// Keeps the credential only while now (whole Unix seconds) is strictly before its expiry.
std::optional<Credential> unexpired_session(const App& app, std::optional<Credential> session);
// The unexpired session and the generation it was taken in, read under the lock; the sign-in
// sentence when there is none, or the lock's sentence.
struct HeldSession {
  Credential session;
  std::uint64_t generation = 0;
};
Result<HeldSession> current_session(App& app);
AuthSnapshot snapshot_of(const AccountFields& fields);
Result<AuthSnapshot> auth_snapshot(App& app);
Json auth_snapshot_json(const AuthSnapshot& snapshot);
std::string write_auth_snapshot_json(const AuthSnapshot& snapshot);

bool device_listed(const Json& devices, std::string_view device_id);
bool is_device_associated(App& app, std::string_view device_id, std::string_view origin);

// Screen capture stopped; the remote runtime's session dropped, serverConnected and
// transportEnabled false.
void on_connection_lost(App& app);

// The window label of a sign-in: "tuvik-login-" and the generation.
std::string login_window_label(std::uint64_t generation);

}  // namespace kadrel::auth
