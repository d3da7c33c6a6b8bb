#include "support/test_app.hpp"

namespace kadrel::testing {

TestApp::TestApp(TestAppOptions options)
    : clock(options.now_ms), paths(temp.path() / "data"), runtime(std::make_unique<Runtime>(options.workers, 8)) {
  Platform facilities;
  facilities.shell = &shell;
  facilities.tray = &tray;
  facilities.notifier = &notifier;
  facilities.autostart = &autostart;
  facilities.opener = &opener;
  facilities.protection = &protection;
  facilities.facts = &facts;
  facilities.installer = &installer;
  facilities.paths = &paths;
  app_ = std::make_unique<App>(context::build_config(), options.backend, facilities, clock, *runtime,
                               options.args);
}

TestApp::~TestApp() {
  // Tasks still running must not outlive the application they point at.
  runtime->stop();
  app_.reset();
}

std::filesystem::path TestApp::data_dir() const {
  return temp.path() / "data" / context::build_config().identifier;
}

}  // namespace kadrel::testing
