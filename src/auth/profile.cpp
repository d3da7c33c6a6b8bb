#include "auth/profile.hpp"

#include <filesystem>

#include "auth/backend.hpp"
#include "auth/login.hpp"
#include "auth/texts.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::auth {

namespace {

constexpr std::size_t kListLimit = 200;
constexpr std::size_t kPostLimit = 8'192;
constexpr std::size_t kErrorCut = 250;

bool text_of_length(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return false;
  const std::size_t size = found->get_ref<const std::string&>().size();
  return size >= 1 && size <= 1'000;
}

bool short_list(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_array() && found->size() <= kListLimit;
}

// Deletes the session file when it exists, for good (a power cut after the sign-out does not
// bring it back); true when nothing is left.
bool delete_session_file(const std::filesystem::path& folder) {
  return remove_durably(folder / texts::kSessionFile).has_value();
}

struct ResourceRoute {
  std::string_view name;
  std::string_view method;
  std::string_view path;
};
constexpr ResourceRoute kResources[] = {
    {"academy", "GET", "academy"},           {"art", "GET", "art"},
    {"support", "POST", "support/request"},  {"remote", "GET", "remote"},
    {"remote-consent", "POST", "remote"},    {"remote-policy", "POST", "remote/policy"},
    {"notifications", "GET", "notifications"}, {"notifications-read", "POST", "notifications"},
};

}  // namespace

std::string cut_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < limit) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

bool profile_is_complete(const Json& document) {
  if (!document.is_object()) return false;
  const auto user = document.find("user");
  if (user == document.end() || !user->is_object() || !text_of_length(*user, "id") ||
      !text_of_length(*user, "name") || !text_of_length(*user, "email")) {
    return false;
  }
  for (const char* list : {"organizations", "services", "equipment", "devices", "entitlements", "permissions"}) {
    if (!short_list(document, list)) return false;
  }
  const auto technician = document.find("technician");
  if (technician == document.end() || !technician->is_object()) return false;
  const auto available = technician->find("available");
  return available != technician->end() && available->is_boolean();
}

Task<Result<AuthSnapshot>> refresh_profile(App& app) {
  Credential session;
  std::uint64_t generation = 0;
  {
    auto guard = lock_auth_state(app);
    if (!guard) co_return fail(guard.error());
    if (!(*guard)->session) co_return snapshot_of(**guard);
    session = *(*guard)->session;
    generation = (*guard)->generation;
  }
  auto client = build_http_client(app);
  if (!client) co_return fail(client.error());
  http::Request request;
  request.method = "GET";
  request.url = session.origin + "/api/desktop/v1/bootstrap";
  request.headers = account_headers(session.token);
  auto reply = co_await client->send(std::move(request));

  bool unauthorised = false;
  std::optional<Json> document;
  std::string failure = texts::kServicesSuspended;
  if (!(now_unix_seconds(app.clock) < session.expires)) {
    unauthorised = true;
  } else if (!reply) {
    // transport failure: not unauthorised
  } else if (reply->status == 401) {
    unauthorised = true;
  } else if (reply->success()) {
    auto value = read_json_response(*reply);
    if (!value) {
      failure = value.error();
    } else if (!profile_is_complete(*value)) {
      failure = texts::kProfileIncomplete;
    } else {
      document = std::move(*value);
    }
  }

  AuthSnapshot snapshot;
  std::optional<std::string> folder_failure;
  {
    auto guard = lock_auth_state(app);
    if (!guard) co_return fail(guard.error());
    AccountFields& fields = **guard;
    if (fields.generation != generation) co_return snapshot_of(fields);
    if (unauthorised) {
      ++fields.generation;
      fields.session.reset();
      fields.error.reset();
      fields.profile.reset();
      fields.signedIn = false;
      fields.connected = false;
      fields.pending = false;
      auto folder = ensure_app_data_dir(app);
      if (folder) {
        (void)delete_session_file(*folder);
      } else {
        folder_failure = folder.error();
      }
    }
    if (!folder_failure) {
      if (document) {
        fields.connected = true;
        fields.profile = std::move(document);
        fields.error.reset();
        fields.profileFetchedAt = now_unix_seconds(app.clock);
      } else {
        fields.connected = false;
        fields.profile.reset();
        fields.error = replace_invalid_utf8(failure);
        fields.profileFetchedAt = 0;
      }
    } else {
      fields.profileFetchedAt = 0;
    }
    snapshot = snapshot_of(fields);
  }
  // A refused session drops the assistance state and the back end's notices even when the
  // data folder could not be reached.
  if (!snapshot.connected) on_connection_lost(app);
  if (unauthorised) app.hooks.purge_backend_notices();
  if (folder_failure) co_return fail(*folder_failure);
  co_return snapshot;
}

Task<SignOutOutcome> sign_out(App& app, std::optional<std::uint64_t> only_generation) {
  if (only_generation) {
    // A refusal meant for an account that has since changed stops nothing, not even the
    // assistance of the account now signed in.
    auto guard = app.auth.account.lock();
    if (!guard) co_return SignOutOutcome{std::string(texts::kStateUnavailable), false};
    if ((*guard)->generation != *only_generation) co_return SignOutOutcome{std::nullopt, true};
  }
  app.hooks.stop_local_assistance();
  std::optional<Credential> session;
  {
    auto guard = app.auth.account.lock();
    if (!guard) co_return SignOutOutcome{std::string(texts::kStateUnavailable), false};
    AccountFields& fields = **guard;
    if (only_generation && fields.generation != *only_generation) co_return SignOutOutcome{std::nullopt, true};
    close_login_window(app, fields.generation);
    ++fields.generation;
    if (auto flag = std::exchange(fields.cancel, nullptr)) flag->cancel();
    fields.error.reset();
    fields.profile.reset();
    fields.signedIn = false;
    fields.connected = false;
    fields.pending = false;
    fields.profileFetchedAt = 0;
    session = std::exchange(fields.session, std::nullopt);
  }
  on_connection_lost(app);
  app.hooks.purge_backend_notices();

  std::optional<std::string> warning;
  auto folder = ensure_app_data_dir(app);
  if (!folder) {
    // The file cannot be reached, but the session must still be revoked at the back end.
    warning = folder.error();
  } else if (!delete_session_file(*folder)) {
    warning = texts::kFileNotErased;
  }
  if (!session) co_return SignOutOutcome{warning, false};
  auto client = build_http_client(app);
  if (!client) co_return SignOutOutcome{client.error(), false};
  http::Request request;
  request.method = "POST";
  request.url = session->origin + "/api/desktop/v1/logout";
  request.headers = account_headers(session->token);
  auto reply = co_await client->send(std::move(request));
  if (!reply || !(reply->success() || reply->status == 401)) {
    co_return SignOutOutcome{std::string(texts::kRevocationUnconfirmed), false};
  }
  co_return SignOutOutcome{warning, false};
}

Task<Result<Json>> call_backend_resource(App& app, std::string resource, std::optional<Json> body,
                                         std::shared_ptr<http::Cancellation> cancellation) {
  const ResourceRoute* route = nullptr;
  for (const auto& candidate : kResources) {
    if (candidate.name == resource) route = &candidate;
  }
  if (route == nullptr) co_return fail(texts::kServiceUnknown);
  if (body && body->is_null()) body.reset();

  auto held = current_session(app);
  if (!held) co_return fail(held.error());
  const Credential session = std::move(held->session);
  const std::uint64_t generation = held->generation;
  auto client = build_http_client(app);
  if (!client) co_return fail(client.error());
  std::string address = session.origin + "/api/desktop/v1/" + std::string(route->path);
  auto add_device_query = [&address](const std::string& device_id) -> bool {
    if (!url::parse(address)) return false;
    address += "?" + url::form_serialize({{"deviceId", device_id}});
    return true;
  };

  if (route->path == "notifications") {
    auto enrollment = app.hooks.load_enrollment();
    if (!enrollment) co_return fail(enrollment.error());
    if (*enrollment && is_device_associated(app, (*enrollment)->deviceId, (*enrollment)->serverBase)) {
      if (!add_device_query((*enrollment)->deviceId)) co_return fail(texts::kAddressIncorrect);
    }
  } else if (route->path == "remote" || route->path == "remote/policy") {
    auto enrollment = app.hooks.load_enrollment();
    if (!enrollment) co_return fail(enrollment.error());
    if (!*enrollment) co_return fail(texts::kNotAssociated);
    if (!is_device_associated(app, (*enrollment)->deviceId, (*enrollment)->serverBase)) {
      co_return fail(texts::kDeviceUnverified);
    }
    if (route->method == "GET") {
      if (!add_device_query((*enrollment)->deviceId)) co_return fail(texts::kAddressIncorrect);
    } else {
      if (!body || !body->is_object()) co_return fail(texts::kRequestIncorrect);
      (*body)["deviceId"] = (*enrollment)->deviceId;
    }
  }

  http::Request request;
  request.method = std::string(route->method);
  request.url = address;
  request.headers = account_headers(session.token);
  if (route->method == "GET") {
    if (body) co_return fail(texts::kRequestIncorrect);
  } else {
    if (!body) co_return fail(texts::kRequestIncorrect);
    auto text = dump_json(*body);
    if (!text) co_return fail(texts::kRequestIncorrect);
    if (text->size() > kPostLimit) co_return fail(texts::kRequestTooLarge);
    request.headers.push_back({"content-type", "application/json", false});
    request.body = std::move(*text);
  }
  request.cancellation = std::move(cancellation);
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return fail(texts::kUnreachableUnconfirmed);
  if (reply->status == 401) {
    // Only the account this request was made for is signed out; a late 401 of an earlier
    // session leaves the account that replaced it alone.
    const SignOutOutcome outcome = co_await sign_out(app, generation);
    if (outcome.skipped) co_return fail(texts::kInterrupted);
    co_return fail(texts::kSessionExpired);
  }
  auto value = read_json_response(*reply);
  if (!value) co_return fail(value.error());
  {
    auto guard = lock_auth_state(app);
    if (!guard) co_return fail(guard.error());
    if ((*guard)->generation != generation) co_return fail(texts::kInterrupted);
  }
  co_return relay_outcome(reply->status, std::move(*value));
}

Result<Json> relay_outcome(long status, Json reply) {
  if (status >= 200 && status <= 299) return reply;
  if (reply.is_object()) {
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) {
      return fail(cut_characters(error->get_ref<const std::string&>(), kErrorCut));
    }
  }
  return fail(texts::kActionFailed);
}

}  // namespace kadrel::auth
