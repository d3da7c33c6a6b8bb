#include "engine/commands.hpp"

#include "engine/device_record.hpp"
#include "engine/enrollment.hpp"
#include "engine/policy.hpp"
#include "engine/runtime_state.hpp"
#include "engine/texts.hpp"
#include "app/app.hpp"

namespace kadrel::engine {
namespace {

// The development-only job of both screen diagnostics; it touches nothing.
std::string screen_diagnostic_job() { return std::string(texts::kDiagnosticDevOnly); }

Task<Reply> run_screen_diagnostic(App& app) {
  std::string sentence;
  try {
    sentence = co_await app.runtime.blocking([] { return screen_diagnostic_job(); });
  } catch (...) {
    co_return fail(std::string(texts::kDiagnosticInterrupted));
  }
  co_return fail(std::move(sentence));
}

}  // namespace

Task<Reply> capture_test_frame(App& app) { return run_screen_diagnostic(app); }
Task<Reply> probe_h264_encoder(App& app) { return run_screen_diagnostic(app); }

Reply get_device_identity(App& app) { return device_identity_record(app); }

Reply get_enrollment_state(App& app) {
  auto state = load_enrollment(app);
  if (!state) return fail(state.error());
  if (!*state) return Json(nullptr);
  return enrollment_json(**state);
}

Reply get_remote_runtime(App& app) { return respond_runtime_snapshot(remote_runtime_snapshot(app)); }

Task<Reply> enroll_device(App& app, std::string server_base, std::string token,
                          std::optional<std::string> name) {
  auto state = co_await enroll_with_token(app, std::move(server_base), std::move(token), std::move(name));
  if (!state) co_return fail(state.error());
  Json reply = Json::object();
  reply["enrolled"] = true;
  reply["deviceId"] = state->deviceId;
  reply["serverBase"] = state->serverBase;
  reply["publicKey"] = state->publicKey;
  co_return reply;
}

Reply stop_local_session(App& app) { return respond_runtime_snapshot(stop_local_assistance(app)); }

Reply set_capture_paused(App& app, bool paused) {
  return respond_runtime_snapshot(set_capture_paused_state(app, paused));
}

Reply set_development_role(App&, std::string) { return fail(std::string(texts::kRoleFixed)); }

}  // namespace kadrel::engine
