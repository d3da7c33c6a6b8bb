#include "technical/diagnostics.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::technical {

namespace {

// Opens the journal for appending, creating it when missing, or gives -1. Never through a link
// and never anything but a regular file: a link standing there is replaced by a new journal, a
// FIFO or a device is left alone and the line dropped (O_NONBLOCK keeps a FIFO from waiting).
int open_journal(const fs::path& journal) {
  // Read as well: the end of the file is looked at before each line (see mend_torn_tail).
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(journal.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ELOOP && ::unlink(journal.c_str()) == 0) {
    fd = ::open(journal.c_str(), kFlags | O_EXCL, 0600);
  }
  // A journal made write-only by hand is still appended to, as it stands.
  if (fd < 0 && errno == EACCES) fd = ::open(journal.c_str(), (kFlags & ~O_RDWR) | O_WRONLY);
  if (fd < 0) return -1;
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A journal cut short by a crash ends inside a line, and one cut by a power loss may end in
// zeros where the last lines were never written. Drops those zeros, and answers whether the file
// then ends inside a line, so the next event starts a line of its own.
bool mend_torn_tail(int fd) {
  struct stat facts {};
  if (::fstat(fd, &facts) != 0 || facts.st_size <= 0) return false;
  off_t end = facts.st_size;
  char chunk[4096];
  for (;;) {
    const off_t from = end > static_cast<off_t>(sizeof chunk) ? end - static_cast<off_t>(sizeof chunk) : 0;
    const ssize_t got = ::pread(fd, chunk, static_cast<std::size_t>(end - from), from);
    if (got <= 0 || got != end - from) return false;  // unreadable: append as it is
    ssize_t last = got - 1;
    while (last >= 0 && chunk[last] == '\0') --last;
    if (last >= 0) {
      end = from + last + 1;
      if (end != facts.st_size) (void)::ftruncate(fd, end);
      return chunk[last] != '\n';
    }
    end = from;
    if (end == 0) {
      (void)::ftruncate(fd, 0);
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
    struct stat facts {};
    if (::lstat(journal.c_str(), &facts) == 0 && S_ISREG(facts.st_mode) &&
        static_cast<std::uintmax_t>(facts.st_size) > kJournalRotateAbove) {
      const fs::path previous = *folder / kJournalPreviousFile;
      // Both remove a link itself and never touch what it points to.
      ::unlink(previous.c_str());
      if (::rename(journal.c_str(), previous.c_str()) == 0) sync_folder(*folder);
    }
    const int fd = open_journal(journal);
    if (fd < 0) return;
    std::string line = mend_torn_tail(fd) ? "\n" : "";
    line += diagnostic_event_json(entry).dump();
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
