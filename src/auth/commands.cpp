#include "auth/commands.hpp"

#include "auth/account.hpp"
#include "auth/backend.hpp"
#include "auth/login.hpp"
#include "auth/profile.hpp"
#include "auth/texts.hpp"
#include "app/app.hpp"

namespace kadrel::auth {

Reply kadrel_auth_snapshot(App& app) {
  auto snapshot = auth_snapshot(app);
  if (!snapshot) return fail(snapshot.error());
  return auth_snapshot_json(*snapshot);
}

Task<Reply> kadrel_api(App& app, std::string resource, std::optional<Json> body) {
  auto value = co_await call_backend_resource(app, std::move(resource), std::move(body));
  if (!value) co_return fail(value.error());
  co_return std::move(*value);
}

Task<Reply> kadrel_begin_login(App& app) {
  Status started = co_await begin_login(app);
  if (!started) co_return fail(started.error());
  co_return Json();
}

Task<Reply> kadrel_logout(App& app) {
  const SignOutOutcome outcome = co_await sign_out(app);
  if (outcome.warning) co_return fail(*outcome.warning);
  co_return Json();
}

Task<Reply> kadrel_refresh(App& app) {
  auto snapshot = co_await refresh_profile(app);
  if (!snapshot) co_return fail(snapshot.error());
  co_return auth_snapshot_json(*snapshot);
}

Task<Reply> kadrel_associate(App& app, std::string equipment_id) {
  if (equipment_id.empty() || equipment_id.size() > 100) co_return fail(texts::kChooseEquipment);
  auto enrollment = app.hooks.load_enrollment();
  if (!enrollment) co_return fail(enrollment.error());
  if (*enrollment) co_return fail(texts::kAlreadyAssociated);
  auto held = current_session(app);
  if (!held) co_return fail(held.error());
  const Credential session = std::move(held->session);
  const std::uint64_t generation = held->generation;
  auto client = build_http_client(app);
  if (!client) co_return fail(client.error());
  http::Request request;
  request.method = "POST";
  request.url = session.origin + "/api/desktop/v1/device/enrollment";
  request.headers = account_headers(session.token);
  request.headers.push_back({"content-type", "application/json", false});
  Json body = Json::object();
  body["equipmentId"] = equipment_id;
  auto text = dump_json(body);
  if (!text) co_return fail(texts::kChooseEquipment);
  request.body = std::move(*text);
  auto reply = co_await client->send(std::move(request));
  if (!reply) co_return fail(texts::kAssociationUnreachable);
  if (!reply->success()) co_return fail(texts::kOwnerMustAuthorise);
  auto value = read_json_response(*reply);
  if (!value) co_return fail(value.error());
  const auto token = value->is_object() ? value->find("enrollmentToken") : value->end();
  if (!value->is_object() || token == value->end() || !token->is_string()) {
    co_return fail(texts::kAuthorisationIncorrect);
  }
  {
    auto guard = lock_auth_state(app);
    if (!guard) co_return fail(guard.error());
    if ((*guard)->generation != generation) co_return fail(texts::kInterrupted);
  }
  Status enrolled = co_await app.hooks.enroll_with_token(session.origin, token->get<std::string>());
  if (!enrolled) co_return fail(enrolled.error());
  auto refreshed = co_await refresh_profile(app);
  if (!refreshed) co_return fail(refreshed.error());
  co_return Json();
}

}  // namespace kadrel::auth
