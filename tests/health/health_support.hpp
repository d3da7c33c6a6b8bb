#pragma once
// Helpers of the health tests: running a task to its end, a signed-in account, reading files.
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/runtime.hpp"
#include "app/app.hpp"

namespace kadrel::testing {

template <class T>
T run_task(Runtime& runtime, Task<T> task) {
  auto done = asio::co_spawn(runtime.context(), std::move(task), asio::use_future);
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw std::runtime_error("task did not finish");
  }
  return done.get();
}

inline void sign_in(App& app, const std::string& user_id, bool connected = true) {
  auto account = app.auth.account.lock();
  (*account)->signedIn = true;
  (*account)->connected = connected;
  (*account)->profile = Json::parse(R"({"user":{"id":")" + user_id + R"(","name":"N","email":"e@x"}})");
}

inline void sign_out(App& app) {
  auto account = app.auth.account.lock();
  (*account)->signedIn = false;
  (*account)->connected = false;
  (*account)->profile.reset();
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> journal(App& app) {
  std::vector<std::string> lines;
  auto events = app.diagnostics.events.lock();
  for (const auto& event : **events) {
    lines.push_back(event.event + " " + event.outcome +
                    (event.status ? " " + std::to_string(*event.status) : std::string()));
  }
  return lines;
}

}  // namespace kadrel::testing
