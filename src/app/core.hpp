#pragma once
// Small services every folder relies on: the application data folder and the main-window
// lookups. All are stateless and callable from any thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kadrel::platform {
class Paths;
}

namespace kadrel {

struct App;

inline constexpr const char* kDataDirUnknown = "Impossible de déterminer le dossier Tuvik Remote";
inline constexpr const char* kDataDirCreate = "Impossible de créer le dossier Tuvik Remote";
inline constexpr const char* kDataDirRefused = "Dossier Tuvik Remote refusé";
inline constexpr const char* kDataDirIsLink = "c’est un lien symbolique et non un vrai dossier";
inline constexpr const char* kDataDirForeign = "il appartient à un autre utilisateur";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kBackgroundSwitch = "--background";

// The per-user data folder named after the identifier, created (mode 0700, parents included)
// and checked on every call; nothing is cached. It must be a real folder of the user: a looser
// mode is narrowed to the owner, a link or another user's folder is refused.
Result<std::filesystem::path> ensure_app_data_dir(App& app);
// The same from the path service itself, before the application exists.
Result<std::filesystem::path> ensure_app_data_dir(platform::Paths* paths, std::string_view identifier);

// True when one argument, the program path included, is exactly "--background".
bool started_in_background(const std::vector<std::string>& args);
bool started_in_background(const App& app);

// Whether window "main" exists (from the shell's mirror).
bool main_window_exists(const App& app);
// True when window "main" exists and is visible; reads the mirror and never waits for the UI
// thread, so it is safe under any lock.
bool is_main_window_visible(const App& app);

}  // namespace kadrel
