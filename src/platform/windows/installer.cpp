#include "platform/windows/installer.hpp"

#include <windows.h>

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "platform/windows/autostart.hpp"

namespace kadrel::platform::windows_desktop {
namespace {

bool usable_file_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." && name.back() != '.' &&
         name.back() != ' ' && name.find_first_of("\\/:*?\"<>|") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && !has_control_characters(name);
}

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

std::wstring WindowsInstallerLauncher::command_line(const std::filesystem::path& program) const {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const auto& argument : arguments_) line.append(L" ").append(quote_command_argument(widen(argument)));
  return line;
}

Result<OwnedHandle> WindowsInstallerLauncher::start_detached(const std::filesystem::path& program) const {
  const std::wstring application = program.wstring();
  std::wstring line = command_line(program);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The image is named explicitly, so no search path or shell decides what runs; none of this
  // process's handles go with it.
  if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process)) {
    return fail("installer not started", windows_error_text(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  return OwnedHandle(process.hProcess);
}

Status WindowsInstallerLauncher::launch_and_exit(std::span<const std::uint8_t> installer, std::string_view file_name) {
  auto program = stage(installer, file_name);
  if (!program) return fail(program.error());
  auto started = start_detached(*program);
  if (!started) {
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
