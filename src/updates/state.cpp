#include "updates/state.hpp"

#include "app/app.hpp"
#include "updates/texts.hpp"

namespace kadrel::updates {

State& update_state(App& app) { return app.updates; }

Result<UpdateSnapshot> update_snapshot(App& app) {
  auto fields = update_state(app).fields.lock();
  if (!fields) return fail(std::string(kUpdatesUnavailable));
  return UpdateSnapshot{(*fields)->status, (*fields)->version, (*fields)->lastCheckAtMs, (*fields)->error};
}

Json update_snapshot_json(const UpdateSnapshot& snapshot) {
  Json out = Json::object();
  out["status"] = snapshot.status;
  out["version"] = snapshot.version ? Json(*snapshot.version) : Json(nullptr);
  out["lastCheckAtMs"] = snapshot.lastCheckAtMs ? Json(*snapshot.lastCheckAtMs) : Json(nullptr);
  out["error"] = snapshot.error ? Json(*snapshot.error) : Json(nullptr);
  return out;
}

std::string write_update_snapshot_json(const UpdateSnapshot& snapshot) {
  // Every text of the state is one of the program's own, so it is valid UTF-8; replace rather
  // than throw should that ever change.
  return update_snapshot_json(snapshot).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void set_update_status(App& app, std::string_view status, std::optional<std::string_view> error) {
  auto fields = update_state(app).fields.lock();
  if (!fields) return;
  (*fields)->status = std::string(status);
  (*fields)->error = error ? std::optional<std::string>(std::string(*error)) : std::nullopt;
}

bool try_take_update_busy(App& app) { return !update_state(app).busy.exchange(true); }

void release_update_busy(App& app) { update_state(app).busy.store(false); }

}  // namespace kadrel::updates
