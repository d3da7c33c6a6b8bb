#include "technical/diagnostics.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "base/files.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::technical {

Json diagnostic_event_json(const DiagnosticEvent& event) {
  Json out = Json::object();
  out["atMs"] = event.atMs;
  out["event"] = event.event;
  out["outcome"] = event.outcome;
  out["status"] = event.status ? Json(*event.status) : Json(nullptr);
  return out;
}

void record_diagnostic(App& app, std::string_view event, std::string_view outcome,
                       std::optional<std::uint16_t> status) {
  try {
    DiagnosticEvent entry{now_unix_ms(app.clock), std::string(event), std::string(outcome), status};
    auto events = app.diagnostics.events.lock();
    if (!events) return;
    (*events)->push_back(entry);
    while ((*events)->size() > kJournalMemory) (*events)->pop_front();

    auto folder = ensure_app_data_dir(app);
    if (!folder) return;
    const fs::path journal = *folder / kJournalFile;
    std::error_code error;
    const auto size = fs::file_size(journal, error);
    if (!error && size > kJournalRotateAbove) {
      const fs::path previous = *folder / kJournalPreviousFile;
      fs::remove(previous, error);
      fs::rename(journal, previous, error);
    }
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line = diagnostic_event_json(entry).dump();
    line += '\n';
    (void)write_all(fd, as_bytes(line));
    ::close(fd);
  } catch (...) {
    // The journal never reports its own failures.
  }
}

Result<Json> kadrel_diagnostics(App& app) {
  std::deque<DiagnosticEvent> copy;
  {
    auto events = app.diagnostics.events.lock();
    if (!events) return fail(kDiagnosticsUnavailable);
    copy = **events;
  }
  Json out = Json::array();
  for (const auto& event : copy) out.push_back(diagnostic_event_json(event));
  return out;
}

}  // namespace kadrel::technical
