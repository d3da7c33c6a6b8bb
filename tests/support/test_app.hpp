#pragma once
// A whole application handle on fakes: temporary data folder, manual clock, recording shell.
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "support/fake_shell.hpp"
#include "support/fakes.hpp"

namespace kadrel::testing {

struct TestAppOptions {
  std::vector<std::string> args{"/usr/bin/Tuvik-Kadrel-Recette"};
  build_info::BackendConfig backend{};
  unsigned workers = 2;
  std::int64_t now_ms = 1'700'000'000'000;
};

class TestApp {
 public:
  explicit TestApp(TestAppOptions options = {});
  ~TestApp();

  App& app() { return *app_; }
  App* operator->() { return app_.get(); }
  std::filesystem::path data_dir() const;  // where ensure_app_data_dir puts files

  TempDir temp;
  ManualClock clock;
  FakeShell shell;
  FakeTray tray;
  FakeNotifier notifier;
  FakeAutostart autostart;
  FakeOpener opener;
  FakeDataProtection protection;
  FakeSystemFacts facts;
  FakeInstaller installer;
  FixedPaths paths;
  std::unique_ptr<Runtime> runtime;

 private:
  std::unique_ptr<App> app_;
};

}  // namespace kadrel::testing
