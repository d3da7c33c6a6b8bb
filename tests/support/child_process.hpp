#pragma once
// A child process of a test: started with its output (standard output and error) in a log file,
// waited for with a limit, and ended (SIGTERM, then SIGKILL) when the test lets go of it.
// Header-only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kadrel::testing {

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// True once `done` holds, asked every 50 ms within the limit.
inline bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class Process {
 public:
  Process(std::vector<std::string> argv, const std::vector<std::string>& env, std::filesystem::path log)
      : log_(std::move(log)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit code once the process has ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (code_) return code_;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  // Asks the process to end (SIGTERM) without waiting for it.
  void terminate() {
    if (pid_ > 0 && !code_) ::kill(pid_, SIGTERM);
  }
  // Ends the process unless it already ended: SIGTERM, then SIGKILL after three seconds.
  void stop() {
    if (pid_ <= 0 || code_) return;
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      (void)wait(std::chrono::seconds(3));
    }
  }
  std::string output() const { return read_text(log_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::filesystem::path log_;
};

}  // namespace kadrel::testing
