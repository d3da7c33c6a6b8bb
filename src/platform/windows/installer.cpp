#include "platform/windows/installer.hpp"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "platform/windows/autostart.hpp"

namespace kadrel::platform::windows_desktop {
namespace {

bool ends_with_exe(std::string_view name) {
  if (name.size() < 4) return false;
  const std::string_view extension = name.substr(name.size() - 4);
  return extension[0] == '.' && (extension[1] | 0x20) == 'e' && (extension[2] | 0x20) == 'x' &&
         (extension[3] | 0x20) == 'e';
}

// A plain file name of a program. The shell starts a file by its extension: anything but ".exe"
// would be opened by whatever the file associations name (a ".cmd" or ".bat" by the command
// interpreter).
bool usable_file_name(std::string_view name) {
  return name.size() > 4 && name.size() <= 255 && ends_with_exe(name) &&
         name.find_first_of("\\/:*?\"<>|") == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         !has_control_characters(name);
}

// COM for the shell's call on this thread, for the length of a scope (the shell may hand the
// start to an extension of its own).
class ComScope {
 public:
  ComScope() : result_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(result_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  HRESULT result_;
};

}  // namespace

WindowsInstallerLauncher::WindowsInstallerLauncher(std::filesystem::path parent, std::vector<std::string> arguments)
    : parent_(std::move(parent)), arguments_(std::move(arguments)) {}

Result<std::filesystem::path> WindowsInstallerLauncher::stage(std::span<const std::uint8_t> installer,
                                                              std::string_view file_name) const {
  if (!usable_file_name(file_name)) return fail("installer file name refused");
  std::filesystem::path parent = parent_;
  if (parent.empty()) {
    wchar_t temporary[MAX_PATH + 2] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 2, temporary);
    if (length == 0 || length > MAX_PATH + 1) return fail("no temporary folder");
    parent = std::filesystem::path(std::wstring(temporary, length));
  }
  const std::wstring sid = current_user_sid();
  if (sid.empty()) return fail("private folder not created", "user unknown");
  // The folder and what it will hold: full access for this user alone, nothing inherited.
  LocalBuffer descriptor = descriptor_from_sddl(L"D:P(A;OICI;FA;;;" + sid + L")");
  if (descriptor.get() == nullptr) return fail("private folder not created", "access list refused");
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};

  auto suffix = uuid_v4_compact();
  if (!suffix) return fail(suffix.error());
  const std::filesystem::path folder = parent / ("tuvik-kadrel-update-" + *suffix);
  // CreateDirectoryW fails on any existing name: the folder is always a new one of ours.
  if (!::CreateDirectoryW(folder.wstring().c_str(), &attributes)) {
    return fail("private folder not created", windows_error_text(::GetLastError()));
  }
  const std::filesystem::path program = folder / widen(file_name);
  Status written = ok();
  {
    OwnedHandle file(::CreateFileW(program.wstring().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      written = fail("installer file not created", windows_error_text(::GetLastError()));
    } else {
      std::size_t done = 0;
      while (written && done < installer.size()) {
        DWORD wrote = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(installer.size() - done, 1U << 30));
        if (!::WriteFile(file.get(), installer.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
          written = fail("installer file not written", windows_error_text(::GetLastError()));
        }
        done += wrote;
      }
      if (written && !::FlushFileBuffers(file.get())) {
        written = fail("installer file not flushed", windows_error_text(::GetLastError()));
      }
    }
  }
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return fail(written.error());
  }
  return program;
}

void WindowsInstallerLauncher::release_before_start(std::vector<HeldResource*> held) { held_ = std::move(held); }

std::wstring WindowsInstallerLauncher::parameters() const {
  std::wstring line;
  for (const auto& argument : arguments_) {
    if (!line.empty()) line.push_back(L' ');
    line.append(quote_command_argument(widen(argument)));
  }
  return line;
}

Result<OwnedHandle> WindowsInstallerLauncher::start_detached(const std::filesystem::path& program) const {
  const std::wstring file = program.wstring();
  const std::wstring folder = program.parent_path().wstring();
  const std::wstring arguments = parameters();
  ComScope com;
  SHELLEXECUTEINFOW start{};
  start.cbSize = sizeof start;
  // The process handle back, the start finished before the call returns (the process ends right
  // after), and no message box of the shell's own on failure.
  start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  start.lpVerb = L"open";
  start.lpFile = file.c_str();
  start.lpParameters = arguments.empty() ? nullptr : arguments.c_str();
  start.lpDirectory = folder.c_str();
  start.nShow = SW_SHOWNORMAL;
  // The file is named by its full path, so no search path decides what runs; the shell passes
  // none of this process's handles on.
  if (!::ShellExecuteExW(&start)) return fail("installer not started", windows_error_text(::GetLastError()));
  if (start.hProcess == nullptr) return fail("installer not started", "no process");
  return OwnedHandle(start.hProcess);
}

Status WindowsInstallerLauncher::launch_and_exit(std::span<const std::uint8_t> installer, std::string_view file_name) {
  auto program = stage(installer, file_name);
  if (!program) return fail(program.error());
  for (HeldResource* held : held_) held->release();
  auto started = start_detached(*program);
  if (!started) {
    for (auto held = held_.rbegin(); held != held_.rend(); ++held) (*held)->take_back();
    std::error_code ignored;
    std::filesystem::remove_all(program->parent_path(), ignored);
    return fail(started.error());
  }
  // The installer runs: end here, without exit handlers or static destructors over locks that
  // other threads may hold.
  ::TerminateProcess(::GetCurrentProcess(), 0);
  return fail("installer started but the program did not end");
}

}  // namespace kadrel::platform::windows_desktop
