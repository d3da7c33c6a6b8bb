#include "platform/linux/autostart.hpp"

#include <cstdlib>

#include "base/files.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

constexpr std::size_t kEntryLimit = 64 * 1024;

std::string line_safe(std::string_view text) {
  std::string out;
  for (char c : text) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return out;
}

}  // namespace

std::string quote_exec_argument(std::string_view argument) {
  // Inside double quotes, ", `, $ and \ take a backslash; % is written %% (field codes). The
  // value of a desktop entry escapes \ once more.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

XdgAutostart::XdgAutostart(std::string identifier, std::string app_name,
                           std::filesystem::path executable, std::vector<std::string> args)
    : identifier_(std::move(identifier)),
      app_name_(std::move(app_name)),
      executable_(std::move(executable)),
      args_(std::move(args)) {}

Result<std::filesystem::path> XdgAutostart::entry_path() const {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return fail(kAutostartUnknown);
    config = std::filesystem::path(home) / ".config";
  }
  return config / "autostart" / (identifier_ + ".desktop");
}

std::string XdgAutostart::entry_text() const {
  std::string exec = quote_exec_argument(executable_.string());
  for (const auto& arg : args_) exec.append(" ").append(quote_exec_argument(arg));
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + line_safe(app_name_) + "\n";
  text += "Exec=" + line_safe(exec) + "\n";
  text += "Terminal=false\n";
  // No key that makes the session wait for a tray: on a desktop without one LXQt would hold the
  // start back for a minute, and the program takes a tray that comes later by itself.
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<bool> XdgAutostart::is_enabled() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  // The entry may be a link of the user's own (a managed configuration); it must lead to a file.
  auto bytes = read_file_capped(*path, kEntryLimit, true);
  if (!bytes) {
    if (bytes.error().kind == ReadError::Missing) return false;
    return fail(kAutostartRead, bytes.error().cause);
  }
  const std::string text(bytes->begin(), bytes->end());
  // An entry switched off by the desktop's own settings counts as off.
  if (text.find("\nHidden=true") != std::string::npos) return false;
  if (text.find("\nX-GNOME-Autostart-enabled=false") != std::string::npos) return false;
  return true;
}

Status XdgAutostart::enable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  // A new folder is flushed into its parent, the entry into the folder (write_file_atomic).
  if (auto made = make_folder_durably(path->parent_path()); !made) return fail(kAutostartWrite, made.error());
  const std::string text = entry_text();
  auto written = write_file_atomic(*path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  if (!written) return fail(kAutostartWrite, written.error());
  return ok();
}

void XdgAutostart::remove_interrupted_writes() {
  auto path = entry_path();
  if (!path) return;
  // write_file_atomic's temporary: the entry's name with its extension replaced by "tmp-…".
  const std::string prefixes[] = {path->filename().replace_extension(".tmp-").string()};
  remove_random_temporaries(path->parent_path(), prefixes);
}

Status XdgAutostart::disable() {
  auto path = entry_path();
  if (!path) return fail(path.error());
  // Flushed, so that launch at login stays off after a power cut once it was said to be.
  if (auto removed = remove_durably(*path); !removed) return fail(kAutostartWrite, removed.error());
  return ok();
}

}  // namespace kadrel::platform::linux_desktop
