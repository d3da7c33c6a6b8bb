#include "engine/policy.hpp"

#include <system_error>

#include "base/files.hpp"
#include "engine/runtime_state.hpp"
#include "engine/services.hpp"
#include "engine/texts.hpp"
#include "guidance/overlay.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::engine {

void stop_screen_capture(App& app) {
  guidance::clear_guidance_overlay(app);
  auto resources = app.screen.resources.lock();
  if (!resources) return;
  if ((*resources)->session) {
    (*resources)->frameHeld = false;
    (*resources)->session = false;
  }
  (*resources)->buffer.reset();
}

Result<RuntimeFields> stop_local_assistance(App& app) {
  std::string session_id;
  {
    auto runtime = app.remote.runtime.lock();
    if (!runtime) return fail(std::string(texts::kStateUnavailable));
    if (!(*runtime)->session) return fail(std::string(texts::kNothingToStop));
    session_id = (*runtime)->session->id;
  }
  {
    auto stopped = app.capture.stoppedSessionId.lock();
    if (!stopped) return fail(std::string(texts::kStopUnavailable));
    stopped->get() = session_id;
  }
  {
    auto paused = app.capture.capturePaused.lock();
    if (!paused) return fail(std::string(texts::kStateUnavailable));
    paused->get() = true;
  }
  auto encoded = dump_json(Json(session_id));
  if (!encoded) return fail(std::string(texts::kStopNotEncodable));
  auto folder = ensure_app_data_dir(app);
  if (!folder) {
    // The stop holds for this run; capture is cut even though it cannot be kept on disk.
    stop_screen_capture(app);
    return fail(folder.error());
  }
  const auto written = write_file_atomic(*folder / texts::kLocalStopFile, as_bytes(*encoded));
  stop_screen_capture(app);
  if (!written) return fail(std::string(texts::kStopNotKept));
  return remote_runtime_snapshot(app);
}

Result<RuntimeFields> set_capture_paused_state(App& app, bool paused) {
  RuntimeFields copy;
  {
    auto runtime = app.remote.runtime.lock();
    if (!runtime) return fail(std::string(texts::kStateUnavailable));
    copy = **runtime;
  }
  if (!is_agent_role(app) || !copy.session || copy.session->status != texts::kActive) {
    return fail(std::string(texts::kNoActiveSession));
  }
  if (!paused) {
    auto stopped = app.capture.stoppedSessionId.lock();
    if (!stopped) return fail(std::string(texts::kStateUnavailable));
    if (stopped->get() && *stopped->get() == copy.session->id) {
      return fail(std::string(texts::kStoppedCannotResume));
    }
  }
  {
    auto flag = app.capture.capturePaused.lock();
    if (!flag) return fail(std::string(texts::kStateUnavailable));
    flag->get() = paused;
  }
  stop_screen_capture(app);
  return remote_runtime_snapshot(app);
}

void stop_remote_activity(App& app) {
  (void)stop_local_assistance(app);
  stop_screen_capture(app);
}

Status restore_local_stop(App& app) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return fail(folder.error());
  const fs::path path = *folder / texts::kLocalStopFile;
  if (!file_present(path)) return ok();
  auto bytes = read_file_capped(path, 1 << 20);
  if (!bytes) {
    if (bytes.error().kind == ReadError::Missing) return ok();
    return fail(std::string(texts::kLocalStopUnreadable));
  }
  auto read = read_local_stop(as_text(*bytes));
  if (!read) return fail(read.error());
  auto stopped = app.capture.stoppedSessionId.lock();
  if (!stopped) return fail(std::string(texts::kLocalStopLocked));
  stopped->get() = std::move(*read);
  return ok();
}

Result<std::optional<std::string>> read_local_stop(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value || !(value->is_string() || value->is_null())) return fail(std::string(texts::kLocalStopInvalid));
  if (value->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(value->get<std::string>());
}

}  // namespace kadrel::engine
