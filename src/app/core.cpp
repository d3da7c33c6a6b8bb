#include "app/core.hpp"

#include "base/files.hpp"
#include "app/app.hpp"

namespace kadrel {

Result<std::filesystem::path> ensure_app_data_dir(platform::Paths* paths, std::string_view identifier) {
  if (paths == nullptr) return fail(kDataDirUnknown, "unknown path");
  auto folder = paths->app_data_dir(identifier);
  if (!folder) return fail(kDataDirUnknown, folder.error());
  if (auto ready = ensure_private_folder(*folder); !ready) {
    switch (ready.error().kind) {
      case FolderError::Link:
        return fail(kDataDirRefused, kDataDirIsLink);
      case FolderError::OtherOwner:
        // Named by the data folder's own path, a link's when the folder is reached through one.
        return fail(kDataDirRefused, std::string(kDataDirForeign) + " (" + path_text(*folder) + ")");
      case FolderError::Failed:
      case FolderError::NotAFolder:
        break;
    }
    return fail(kDataDirCreate, ready.error().cause);
  }
  return *folder;
}

Result<std::filesystem::path> ensure_app_data_dir(App& app) {
  return ensure_app_data_dir(app.platform.paths, app.config.identifier);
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
