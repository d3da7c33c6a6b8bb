#include "auth/login.hpp"

#include <array>

#include "auth/account.hpp"
#include "auth/backend.hpp"
#include "auth/profile.hpp"
#include "auth/session_file.hpp"
#include "auth/texts.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "platform/protected_file.hpp"
#include "base/url.hpp"
#include "build_info/compatibility.hpp"
#include "app/app.hpp"
#include "app/core.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel::auth {

namespace {

constexpr std::uint64_t kSessionLifetime = 28'800;
constexpr std::string_view kClientId = "tuvik-kadrel";

Result<std::string> random_text() {
  std::array<std::uint8_t, 32> bytes{};
  if (!fill_random(bytes)) return fail(texts::kRandomUnavailable);
  std::string text = base64url_encode(bytes);
  wipe(bytes);
  return text;
}

// Revokes a token that was received but could not be kept; the outcome is not looked at.
Task<void> revoke(App& app, const std::string& origin, const std::string& token) {
  auto client = build_http_client(app);
  if (!client) co_return;
  http::Request request;
  request.method = "POST";
  request.url = origin + "/api/desktop/v1/logout";
  request.headers = account_headers(token);
  (void)co_await client->send(std::move(request));
}

}  // namespace

Result<std::string> pkce_challenge(std::string_view verifier) {
  const auto digest = sha256(as_bytes(verifier));
  if (!digest) return fail(digest.error());
  return base64url_encode(*digest);
}

Result<std::string> login_url(std::string_view origin, std::string_view redirect_uri, std::string_view state,
                              std::string_view challenge) {
  auto parsed = url::parse(std::string(origin) + "/kadrel/connexion");
  if (!parsed) return fail(texts::kOriginInvalid);
  parsed->query = url::form_serialize({{"client_id", std::string(kClientId)},
                                       {"redirect_uri", std::string(redirect_uri)},
                                       {"state", std::string(state)},
                                       {"code_challenge", std::string(challenge)}});
  return parsed->href();
}

Result<std::string> read_session_token(const Json& reply) {
  if (!reply.is_object()) return fail(texts::kTokenIncorrect);
  const auto member = reply.find("sessionToken");
  if (member == reply.end() || !member->is_string() ||
      !is_session_token_shape(member->get_ref<const std::string&>())) {
    return fail(texts::kTokenIncorrect);
  }
  return member->get<std::string>();
}

namespace {

// Whether `target` is the sign-in's loopback redirect: http, 127.0.0.1, its port and path, no
// fragment (the query is the listener's to look at).
bool is_login_redirect(const url::Url& target, const url::Url& redirect) {
  return target.scheme == "http" && target.host == "127.0.0.1" && target.port == redirect.port &&
         target.pathname() == redirect.pathname() && !target.fragment;
}

}  // namespace

bool allow_login_navigation(std::string_view target, std::string_view origin, std::string_view redirect_uri) {
  const auto parsed = url::parse_outside(target);
  if (!parsed || parsed->has_credentials()) return false;
  const auto origin_url = url::parse(origin);
  const auto redirect = url::parse(redirect_uri);
  if (!origin_url || !redirect) return false;
  if (url::origin(*parsed).same_as(url::origin(*origin_url))) return true;
  return is_login_redirect(*parsed, *redirect);
}

Status open_login_window(App& app, const std::string& address, const std::string& origin,
                         const std::string& redirect_uri, std::uint64_t generation) {
  if (app.platform.shell == nullptr) return fail(texts::kLoginWindowFailed);
  platform::WindowDescription window;
  window.label = login_window_label(generation);
  window.page = address;
  window.title = texts::kLoginWindowTitle;
  window.width = 1100;
  window.height = 780;
  window.min_width = 640;
  window.min_height = 540;
  window.visible = true;
  window.private_browsing = true;  // no back-end web session outlives this sign-in
  window.permission_set.clear();  // the back end's page gets no bridge
  window.allow_navigation = [origin, redirect_uri](const std::string& target) {
    return allow_login_navigation(target, origin, redirect_uri);
  };
  App* handle = &app;
  window.on_close_requested = [handle, generation] { on_login_close_requested(*handle, generation); };
  window.on_unguarded_redirect = [handle, generation] { on_login_unguarded(*handle, generation); };
  window.on_load_failed = [handle, generation, redirect_uri](const std::string& failed) {
    on_login_load_failed(*handle, generation, redirect_uri, failed);
  };
  if (!app.platform.shell->create_window(window)) return fail(texts::kLoginWindowFailed);
  return ok();
}

void close_login_window(App& app, std::uint64_t generation) {
  if (app.platform.shell == nullptr) return;
  const std::string label = login_window_label(generation);
  if (app.platform.shell->window_exists(label)) (void)app.platform.shell->destroy(label);
}

void fail_login(App& app, std::uint64_t generation, const std::string& text) {
  close_login_window(app, generation);
  auto guard = app.auth.account.lock();
  if (!guard) return;
  AccountFields& fields = **guard;
  if (fields.generation != generation) return;
  fields.pending = false;
  // Kept as valid UTF-8 whatever its cause carried, so that the snapshot can always be written.
  fields.error = replace_invalid_utf8(text);
  fields.cancel.reset();
}

namespace {

// Ends the pending sign-in of `generation` with `error`: its redirect wait gives up and the
// generation moves on, so that nothing of that sign-in writes after. The window goes.
void end_pending_login(App& app, std::uint64_t generation, const char* error) {
  {
    auto guard = app.auth.account.lock();
    if (guard) {
      AccountFields& fields = **guard;
      if (fields.generation == generation && fields.pending) {
        if (auto flag = std::exchange(fields.cancel, nullptr)) flag->cancel();
        ++fields.generation;
        fields.pending = false;
        fields.error = error;
      }
    }
  }
  if (app.platform.shell != nullptr) (void)app.platform.shell->destroy(login_window_label(generation));
}

}  // namespace

void on_login_close_requested(App& app, std::uint64_t generation) {
  // The close is not prevented: the window goes as the user asked.
  end_pending_login(app, generation, texts::kCancelled);
}

void on_login_unguarded(App& app, std::uint64_t generation) {
  if (!app.auth.unguardedRecorded.exchange(true)) {
    technical::record_diagnostic(app, texts::kEventNavigationGuard, texts::kOutcomeUnavailable);
  }
  end_pending_login(app, generation, texts::kLoginWindowFailed);
}

void on_login_load_failed(App& app, std::uint64_t generation, std::string_view redirect_uri, std::string_view failed) {
  // The loopback redirect was reached: its listener has the code, or says why not.
  const auto target = url::parse_outside(failed);
  const auto redirect = url::parse(redirect_uri);
  if (target && redirect && is_login_redirect(*target, *redirect)) return;
  end_pending_login(app, generation, texts::kLoginWindowFailed);
}

Status save_credential(App& app, const Credential& credential) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return fail(folder.error());
  Json record = Json::object();
  record["token"] = credential.token;
  record["origin"] = credential.origin;
  record["expires"] = credential.expires;
  auto text = dump_json(record);
  if (!text) return fail(texts::kCredentialIncorrect);
  if (app.platform.protection == nullptr) return fail(kProtectionUnavailable);
  Status written = write_protected_file(*app.platform.protection, *folder / texts::kSessionFile,
                                        as_bytes(*text), kSessionMessages);
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
  return written;
}

Task<void> login_task(App& app, LoginJob job) {
  const std::uint64_t generation = job.generation;
  Result<std::string> code = fail(texts::kInterrupted);
  try {
    auto wait = [listener = std::move(job.listener), state = job.state, cancel = job.cancel,
                 timing = job.timing]() mutable {
      return wait_for_redirect(std::move(listener), std::move(state), std::move(cancel), timing);
    };
    code = co_await app.runtime.blocking(std::move(wait));
  } catch (...) {
    code = fail(texts::kInterrupted);
  }
  if (!code) {
    fail_login(app, generation, code.error());
    co_return;
  }
  auto client = build_http_client(app);
  if (!client) {
    fail_login(app, generation, client.error());
    co_return;
  }
  Json body = Json::object();
  body["clientId"] = kClientId;
  body["code"] = *code;
  body["redirectUri"] = job.redirect_uri;
  body["verifier"] = job.verifier;
  http::Request request;
  request.method = "POST";
  request.url = job.origin + "/api/desktop/v1/auth/token";
  request.headers = account_headers(std::nullopt);
  request.headers.push_back({"content-type", "application/json", false});
  request.body = body.dump();
  auto reply = co_await client->send(std::move(request));
  if (!reply) {
    fail_login(app, generation, texts::kUnreachable);
    co_return;
  }
  if (!reply->success()) {
    fail_login(app, generation, texts::kCodeRefused);
    co_return;
  }
  auto value = read_json_response(*reply);
  if (!value) {
    fail_login(app, generation, value.error());
    co_return;
  }
  auto token = read_session_token(*value);
  if (!token) {
    fail_login(app, generation, token.error());
    co_return;
  }
  Credential credential{std::move(*token), job.origin, now_unix_seconds(app.clock) + kSessionLifetime};

  std::optional<std::string> failure;
  {
    auto guard = app.auth.account.lock();
    if (!guard) {
      failure = texts::kStateUnavailable;
    } else if ((*guard)->generation != generation) {
      failure = texts::kCancelled;
    } else if (Status saved = save_credential(app, credential); !saved) {
      failure = saved.error();
    } else {
      AccountFields& fields = **guard;
      fields.session = credential;
      fields.signedIn = true;
      fields.pending = false;
      fields.cancel.reset();
    }
  }
  if (failure) {
    co_await revoke(app, job.origin, credential.token);
    fail_login(app, generation, *failure);
    co_return;
  }
  close_login_window(app, generation);
  (void)co_await refresh_profile(app);
  if (app.platform.shell != nullptr) {
    (void)app.platform.shell->emit(kMainWindowLabel, texts::kAuthChangedEvent, Json());
  }
}

Task<Status> begin_login(App& app, LoopbackTiming timing) {
  auto origin = configured_origin(app);
  if (!origin) co_return fail(origin.error());
  auto client = build_http_client(app);
  if (!client) co_return fail(client.error());
  if (Status compatible = co_await build_info::check_compatibility(*client, *origin); !compatible) {
    co_return compatible;
  }
  auto listener = LoopbackListener::open();
  if (!listener) co_return fail(listener.error());
  const std::string redirect_uri = listener->redirect_uri();
  auto state = random_text();
  if (!state) co_return fail(state.error());
  auto verifier = random_text();
  if (!verifier) co_return fail(verifier.error());
  const auto challenge = pkce_challenge(*verifier);
  if (!challenge) co_return fail(texts::kStateUnavailable);
  auto address = login_url(*origin, redirect_uri, *state, *challenge);
  if (!address) co_return fail(address.error());
  auto cancel = std::make_shared<RedirectCancel>();

  std::uint64_t generation = 0;
  {
    auto guard = lock_auth_state(app);
    if (!guard) co_return fail(guard.error());
    AccountFields& fields = **guard;
    if (fields.pending) co_return fail(texts::kSignInPending);
    if (fields.session) co_return fail(texts::kSignOutFirst);
    if (auto old = std::exchange(fields.cancel, cancel)) old->cancel();
    ++fields.generation;
    fields.pending = true;
    fields.error.reset();
    generation = fields.generation;
  }
  if (!open_login_window(app, *address, *origin, redirect_uri, generation)) {
    cancel->cancel();
    fail_login(app, generation, texts::kLoginWindowFailed);
    co_return fail(texts::kLoginWindowFailed);
  }
  LoginJob job{std::move(*listener), *state, cancel, generation, *origin, *verifier, redirect_uri, timing};
  app.runtime.spawn(login_task(app, std::move(job)));
  co_return ok();
}

}  // namespace kadrel::auth
