#pragma once
// Helpers of the account tests: an application on fakes pointed at a running fake back end.
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "auth/account.hpp"
#include "auth/loopback.hpp"
#include "base/runtime.hpp"
#include "app/app.hpp"
#include "support/fake_backend/desktop_routes.hpp"
#include "support/fake_backend/fake_backend.hpp"
#include "support/test_app.hpp"

namespace kadrel::testing {

template <class T>
T run_task(Runtime& runtime, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto done = asio::co_spawn(runtime.context(), std::move(task), asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return done.get();
}

template <class T>
std::future<T> start_task(Runtime& runtime, Task<T> task) {
  return asio::co_spawn(runtime.context(), std::move(task), asio::use_future);
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

// A fake back end with the desktop routes, and an application that trusts it.
struct BackendFixture {
  BackendFixture() {
    desktop = DesktopBackend::install(server);
    server.start();
    TestAppOptions options;
    options.backend = server.backend_config();
    options.workers = 2;
    // The wall clock of the application follows the real one, so session expiries and the
    // back end's view of time agree.
    options.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    test = std::make_unique<TestApp>(options);
  }
  ~BackendFixture() {
    // A sign-in still waiting for its redirect gives up, so the runtime can stop.
    if (auto guard = app().auth.account.lock(); guard && (*guard)->cancel) (*guard)->cancel->cancel();
    server.stop();
    test.reset();
  }
  App& app() { return test->app(); }
  auth::AccountFields fields() { return **app().auth.account.lock(); }
  std::uint64_t now_seconds() { return now_unix_seconds(test->clock); }

  // A session the back end accepts, stored as if a sign-in had ended.
  std::string hold_session(std::uint64_t lifetime = 28'800) {
    const std::string token = desktop->issue_token();
    auto guard = app().auth.account.lock();
    (*guard)->session = auth::Credential{token, server.origin(), now_seconds() + lifetime};
    (*guard)->signedIn = true;
    return token;
  }

  FakeBackend server;
  std::shared_ptr<DesktopBackend> desktop;
  std::unique_ptr<TestApp> test;
};

}  // namespace kadrel::testing
