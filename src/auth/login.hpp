#pragma once
// Sign-in: the compatibility check and the start, the login window, the loopback wait, the
// token exchange and the session file.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/loopback.hpp"
#include "app/auth_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::auth {

// base64url (no padding) of SHA-256 of the verifier: 43 characters.
Result<std::string> pkce_challenge(std::string_view verifier);

// The login URL: the origin, /kadrel/connexion and the four query pairs in order.
Result<std::string> login_url(std::string_view origin, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge);

// Whether the login window may load `target`: the back-end origin itself, or the loopback
// redirect of this sign-in (http, 127.0.0.1, its port and path, no fragment), never with
// credentials.
bool allow_login_navigation(std::string_view target, std::string_view origin, std::string_view redirect_uri);

Status open_login_window(App& app, const std::string& url, const std::string& origin,
                         const std::string& redirect_uri, std::uint64_t generation);
void close_login_window(App& app, std::uint64_t generation);
void fail_login(App& app, std::uint64_t generation, const std::string& text);
// The user asked to close the login window of `generation`: cancels that sign-in.
void on_login_close_requested(App& app, std::uint64_t generation);
// The login window of `generation` refused a redirect of the back end because its navigation
// guard never reported itself: no redirect can reach the sign-in's loopback address, so the
// sign-in ends with "La fenêtre Connexion Tuvik n’a pas pu être ouverte." and its window closes;
// the journal says it once in a run.
void on_login_unguarded(App& app, std::uint64_t generation);
// A page of the login window of `generation` failed to load for good (`failed`, its address):
// the window shows nothing to go on with, so the sign-in ends with "La fenêtre Connexion Tuvik
// n’a pas pu être ouverte." and its window closes; a failure at the loopback redirect
// (`redirect_uri`) is left to the redirect's listener.
void on_login_load_failed(App& app, std::uint64_t generation, std::string_view redirect_uri, std::string_view failed);

// The session token of the token exchange's reply: the member "sessionToken" of an object, a
// string of exactly 43 characters of A-Z, a-z, 0-9, "-" and "_"; "Connexion Tuvik incorrecte."
// otherwise.
Result<std::string> read_session_token(const Json& reply);

// Writes "kadrel-session.dpapi" through the protected write.
Status save_credential(App& app, const Credential& credential);

struct LoginJob {
  LoopbackListener listener;
  std::string state;
  std::shared_ptr<RedirectCancel> cancel;
  std::uint64_t generation = 0;
  std::string origin;
  std::string verifier;
  std::string redirect_uri;
  LoopbackTiming timing;
};
Task<void> login_task(App& app, LoginJob job);

// The sign-in start: null reply once the window is open and the task started.
Task<Status> begin_login(App& app, LoopbackTiming timing = {});

}  // namespace kadrel::auth
