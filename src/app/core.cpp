#include "app/core.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "app/app.hpp"

namespace kadrel {

Result<std::filesystem::path> ensure_app_data_dir(App& app) {
  if (app.platform.paths == nullptr) return fail(kDataDirUnknown, "unknown path");
  auto folder = app.platform.paths->app_data_dir(app.config.identifier);
  if (!folder) return fail(kDataDirUnknown, folder.error());
  std::error_code error;
  if (folder->has_parent_path()) std::filesystem::create_directories(folder->parent_path(), error);
  if (error) return fail(kDataDirCreate, error.message());
  // The folder itself is the user's alone from its creation on.
  if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(kDataDirCreate, std::generic_category().message(errno));
  }
  if (!std::filesystem::is_directory(*folder, error)) {
    return fail(kDataDirCreate, std::make_error_code(std::errc::not_a_directory).message());
  }
  return *folder;
}

bool started_in_background(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (arg == kBackgroundSwitch) return true;
  }
  return false;
}

bool started_in_background(const App& app) { return started_in_background(app.args); }

bool main_window_exists(const App& app) {
  return app.platform.shell != nullptr && app.platform.shell->window_exists(kMainWindowLabel);
}

bool is_main_window_visible(const App& app) {
  if (app.platform.shell == nullptr) return false;
  auto facts = app.platform.shell->mirror().get(kMainWindowLabel);
  return facts.has_value() && facts->visible;
}

}  // namespace kadrel
