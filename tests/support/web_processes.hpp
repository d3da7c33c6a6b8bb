#pragma once
// The web processes of a test's web views, and their end as a crash or the kernel brings it. The
// web engine names no process of a view: they are this process's children of that name, so a
// test that ends them has no other program's web view open. Header-only (Linux).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "support/proc_files.hpp"

namespace kadrel::testing {

// The web processes this process started that still run (ended ones not reaped yet left out).
inline std::set<int> web_processes() {
  std::set<int> found;
  const int self = static_cast<int>(::getpid());
  for (const pid_t pid : proc_ids("/proc")) {
    const auto stat = process_stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) continue;  // ended meanwhile
    if (stat->name.starts_with("WebKitWebProc") && stat->parent == self && stat->state != 'Z' && stat->state != 'X') {
      found.insert(static_cast<int>(pid));
    }
  }
  return found;
}

// A web process killed with SIGSEGV would leave a core file: call before any view exists.
inline void no_core_files() {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Ends every web process of this process with the signal, and answers their pids; `wait(limit,
// done)` runs the test's loop until `done` holds or the limit passes. The script engine of a web
// process catches SIGSEGV to tell its own memory faults apart: one sent from outside returns
// from its handler, where a real fault comes again at once and ends the process. So the signal
// is sent again, a few times, until the process has ended.
inline std::set<int> end_web_processes(
    int signal, const std::function<bool(std::chrono::milliseconds, const std::function<bool()>&)>& wait) {
  const std::set<int> running = web_processes();
  auto ended = [&] {
    const auto now = web_processes();
    for (int pid : running) {
      if (now.contains(pid)) return false;
    }
    return true;
  };
  for (int attempt = 0; attempt < 5 && !ended(); ++attempt) {
    for (int pid : running) ::kill(pid, signal);
    wait(std::chrono::seconds(2), ended);
  }
  return running;
}

}  // namespace kadrel::testing
