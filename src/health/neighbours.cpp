#include "health/neighbours.hpp"

#include "auth/profile.hpp"
#include "engine/runtime_state.hpp"
#include "app/app.hpp"

namespace kadrel::health {

std::optional<std::string> current_account_user_id(App& app) {
  auto account = app.auth.account.lock();
  if (!account) return std::nullopt;
  const auto& profile = (*account)->profile;
  if (!profile || !profile->is_object()) return std::nullopt;
  auto user = profile->find("user");
  if (user == profile->end() || !user->is_object()) return std::nullopt;
  auto id = user->find("id");
  if (id == user->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

bool account_connected(App& app) {
  auto account = app.auth.account.lock();
  return account && (*account)->connected;
}

Task<Result<Json>> backend_resource(App& app, std::string resource, std::optional<Json> body,
                                    std::shared_ptr<http::Cancellation> cancellation) {
  co_return co_await auth::call_backend_resource(app, std::move(resource), std::move(body), std::move(cancellation));
}

bool is_agent_role(App& app) {
  auto role = app.capture.role.lock();
  return role && **role == "agent";
}

bool remote_session_in_progress(App& app) {
  auto runtime = app.remote.runtime.lock();
  if (!runtime) return true;
  const auto& session = (*runtime)->session;
  if (!session) return false;
  return session->status == "WAITING_CONSENT" || session->status == "AUTHORIZED" ||
         session->status == "ACTIVE";
}

Result<std::optional<Enrollment>> read_enrollment(App& app) {
  auto stored = engine::load_enrollment(app);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<Enrollment>();
  return std::optional<Enrollment>(Enrollment{(*stored)->deviceId, (*stored)->serverBase, (*stored)->publicKey});
}

}  // namespace kadrel::health
