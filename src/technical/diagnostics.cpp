#include "technical/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/files.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::technical {

namespace {

// A journal cut short by a crash ends inside a line, and one cut by a power loss may end in
// zeros where the last lines were never written. Drops those zeros, and answers whether the file
// then ends inside a line, so the next event starts a line of its own.
bool mend_torn_tail(OpenFile& journal) {
  const auto size = journal.size();
  if (!size || *size == 0) return false;
  std::uint64_t end = *size;
  std::array<std::uint8_t, 4096> chunk;
  for (;;) {
    const std::uint64_t from = end > chunk.size() ? end - chunk.size() : 0;
    const auto piece = std::span(chunk).first(static_cast<std::size_t>(end - from));
    if (!journal.read_exactly_at(from, piece)) return false;  // unreadable: append as it is
    const auto last = std::find_if(piece.rbegin(), piece.rend(), [](std::uint8_t byte) { return byte != 0; });
    if (last != piece.rend()) {
      end = from + static_cast<std::uint64_t>(piece.rend() - last);
      if (end != *size) (void)journal.truncate(end);
      return *last != '\n';
    }
    end = from;
    if (end == 0) {
      (void)journal.truncate(0);
      return false;
    }
  }
}

}  // namespace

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
    // The size of the journal itself: a link is never followed, nor rotated as a journal.
    if (const auto size = regular_file_size(journal); size && *size > kJournalRotateAbove) {
      const fs::path previous = *folder / kJournalPreviousFile;
      // Both remove a link itself and never touch what it points to.
      std::error_code ignored;
      fs::remove(previous, ignored);
      fs::rename(journal, previous, ignored);
      if (!ignored) (void)sync_folder(*folder);
    }
    // Never through a link, never anything but a regular file: a link standing there is
    // replaced by a new journal, a FIFO or a device is left alone and the line dropped.
    OpenFile file = open_for_append(journal);
    if (!file) return;
    std::string line = mend_torn_tail(file) ? "\n" : "";
    line += diagnostic_event_json(entry).dump();
    line += '\n';
    (void)file.append(as_bytes(line));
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
