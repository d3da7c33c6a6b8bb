#include "support.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/text.hpp"

namespace kadrel::test::windows {

// Waits at most `patience` for a process, pumping this thread's messages meanwhile; kills it
// when the time is up.
Finished wait_for(HANDLE process, std::chrono::milliseconds patience) {
  Finished result;
  result.ended = pump_messages_until([&] { return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }, patience);
  if (!result.ended) {
    ::TerminateProcess(process, 99);
    ::WaitForSingleObject(process, 5000);
  }
  ::GetExitCodeProcess(process, &result.code);
  return result;
}

platform::windows_desktop::OwnedHandle start(const std::filesystem::path& program, const std::wstring& arguments) {
  std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    return {};
  }
  ::CloseHandle(process.hThread);
  return platform::windows_desktop::OwnedHandle(process.hProcess);
}

bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool running_as_administrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE] = {};
  DWORD size = sizeof sid;
  if (!::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;
  // A filtered (not elevated) token holds the group for denying only: not a member then.
  BOOL member = FALSE;
  return ::CheckTokenMembership(nullptr, sid, &member) && member;
}

std::string unique_name(const std::string& stem) {
  auto id = uuid_v4_compact();
  if (!id) throw std::runtime_error("no random source");
  return stem + "-" + id->substr(0, 12);
}

TempFolder::TempFolder() {
  path_ = std::filesystem::temp_directory_path() / unique_name("kadrel-test");
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (std::filesystem::remove_all(path_, ignored) != static_cast<std::uintmax_t>(-1) && !ignored) return;
  // Files left read-only (owner-only files under Wine) are made writable, then removed.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored)) {
    ::SetFileAttributesW(entry.path().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

std::filesystem::path beside_me(const char* file_name) {
  wchar_t own[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  return std::filesystem::path(own).parent_path() / file_name;
}

bool pump_messages_until(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 50)), QS_ALLINPUT);
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  return true;
}

}  // namespace kadrel::test::windows
