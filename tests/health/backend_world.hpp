#pragma once
// The fake back end with its desktop, agent and health routes sharing one state, started, and an
// application pointed at it on the system's clock (the back end checks signed timestamps
// against its own). For the tests that run the health exchanges over real HTTPS.
#include <chrono>
#include <memory>

#include "support/fake_backend/agent_routes.hpp"
#include "support/fake_backend/desktop_routes.hpp"
#include "support/fake_backend/fake_backend.hpp"
#include "support/fake_backend/health_routes.hpp"
#include "support/test_app.hpp"

namespace kadrel::testing {

struct HealthBackendWorld {
  HealthBackendWorld() {
    desktop = DesktopBackend::install(server);
    agent = AgentBackend::install(server, desktop);
    backend = FakeHealthBackend::install(server, agent, desktop);
    server.start();
    TestAppOptions options;
    options.backend = server.backend_config();
    options.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    t = std::make_unique<TestApp>(options);
  }

  FakeBackend server;
  std::shared_ptr<DesktopBackend> desktop;
  std::shared_ptr<AgentBackend> agent;
  std::shared_ptr<FakeHealthBackend> backend;
  std::unique_ptr<TestApp> t;
};

}  // namespace kadrel::testing
