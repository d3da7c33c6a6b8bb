#include "engine/runtime_state.hpp"

#include <system_error>

#include "base/files.hpp"
#include "engine/account_link.hpp"
#include "engine/texts.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::engine {

Result<RuntimeFields> remote_runtime_snapshot(App& app) {
  RuntimeFields copy;
  {
    auto runtime = app.remote.runtime.lock();
    if (!runtime) return fail(std::string(texts::kRuntimeUnavailable));
    copy = **runtime;
  }
  {
    auto paused = app.capture.capturePaused.lock();
    if (!paused) return fail(std::string(texts::kStateUnavailable));
    copy.capturePaused = **paused;
  }
  {
    auto stopped = app.capture.stoppedSessionId.lock();
    if (!stopped) return fail(std::string(texts::kStateUnavailable));
    copy.locallyStopped = stopped->get().has_value() && copy.session.has_value() &&
                          *stopped->get() == copy.session->id;
  }
  return copy;
}

Json runtime_snapshot_json(const RuntimeFields& snapshot) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  Json out = Json::object();
  out["serverConnected"] = snapshot.serverConnected;
  out["lastHeartbeatAt"] = optional_text(snapshot.lastHeartbeatAt);
  out["transportEnabled"] = snapshot.transportEnabled;
  out["session"] = snapshot.session ? remote_session_json(*snapshot.session) : Json(nullptr);
  out["lastError"] = optional_text(snapshot.lastError);
  out["capturePaused"] = snapshot.capturePaused;
  out["locallyStopped"] = snapshot.locallyStopped;
  return out;
}

Reply respond_runtime_snapshot(Result<RuntimeFields> snapshot) {
  if (!snapshot) return fail(snapshot.error());
  return runtime_snapshot_json(*snapshot);
}

bool is_session_in_progress_status(std::string_view status) {
  return status == texts::kWaitingConsent || status == texts::kAuthorized || status == texts::kActive;
}

bool remote_session_in_progress(App& app) {
  auto runtime = app.remote.runtime.lock();
  if (!runtime) return true;
  const auto& session = (*runtime)->session;
  return session.has_value() && is_session_in_progress_status(session->status);
}

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_active_agent_session(const RuntimeFields& copy, std::uint64_t now_ms, std::string_view role,
                             const std::optional<std::string>& stopped_session_id, bool capture_paused) {
  if (!copy.session) return false;
  if (!copy.lastHeartbeatAt) return false;
  auto heard = parse_unsigned_decimal(*copy.lastHeartbeatAt);
  if (!heard || *heard > now_ms || now_ms - *heard > 20'000) return false;
  if (role != texts::kAgentRole) return false;
  if (capture_paused) return false;
  if (!copy.serverConnected) return false;
  if (copy.session->status != texts::kActive) return false;
  if (!copy.session->consentedAt || !copy.session->startedAt) return false;
  if (stopped_session_id && *stopped_session_id == copy.session->id) return false;
  return true;
}

bool file_present(const fs::path& path) {
  std::error_code error;
  const auto status = fs::status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

bool is_agent_role(App& app) {
  auto role = app.capture.role.lock();
  return role && **role == texts::kAgentRole;
}

Result<std::optional<EnrollmentState>> load_enrollment(App& app) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return fail(folder.error());
  const fs::path path = *folder / texts::kEnrollmentFile;
  if (!file_present(path)) return std::optional<EnrollmentState>();
  auto bytes = read_file_capped(path, 1 << 20);
  if (!bytes) {
    if (bytes.error().kind == ReadError::Missing) return std::optional<EnrollmentState>();
    return fail(texts::kEnrollmentUnreadable, bytes.error().cause);
  }
  const std::string_view text = as_text(*bytes);
  if (!is_valid_utf8(text)) return fail(texts::kEnrollmentUnreadable, "stream did not contain valid UTF-8");
  auto record = read_enrollment_state(text);
  if (!record) return fail(texts::kEnrollmentInvalid, record.error());
  if (auto same = check_enrollment_environment(app, record->serverBase); !same) return fail(same.error());
  return std::optional<EnrollmentState>(std::move(*record));
}

Status check_enrollment_environment(App& app, std::string_view origin) {
  auto expected = built_in_origin(app);
  if (!expected) return fail(expected.error());
  if (origin != *expected) return fail(std::string(texts::kOtherEnvironment));
  return ok();
}

bool device_access_granted(App& app) {
  auto enrollment = load_enrollment(app);
  if (!enrollment || !*enrollment) return false;
  return account_lists_device(app, (*enrollment)->deviceId, (*enrollment)->serverBase);
}

}  // namespace kadrel::engine
