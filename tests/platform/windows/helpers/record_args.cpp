// Stands in for an installer: writes its own path and arguments, one per line, to the file
// named by KADREL_RECORD_FILE, and whether the single instance named by KADREL_HELD_INSTANCE was
// still held when it started; it sets the test's event KADREL_MARKER_HANDLE if it inherited it.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/windows/single_instance.hpp"
#include "platform/windows/wide.hpp"

namespace {

// The mutex or the pipe of the instance still exists.
bool instance_held(const std::wstring& identifier) {
  using namespace kadrel::platform::windows_desktop;
  const std::wstring mutex_name = L"Local\\" + identifier + L".instance";
  OwnedHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, mutex_name.c_str()));
  if (mutex || ::GetLastError() != ERROR_FILE_NOT_FOUND) return true;
  auto pipe_name = PipeSingleInstance(narrow(identifier)).pipe_name();
  if (!pipe_name) return true;
  OwnedHandle pipe(::CreateFileW(pipe_name->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return pipe || ::GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace

int main() {
  wchar_t target[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"KADREL_RECORD_FILE", target, MAX_PATH) == 0) return 2;
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return 3;
  std::wstring text;
  for (int i = 0; i < count; ++i) text.append(args[i]).append(L"\n");
  ::LocalFree(args);
  // The test's event, when its handle value is given: set here only if this process holds a
  // handle to it, that is if it was inherited (another object of this process under the same
  // value is no such event of the test's).
  wchar_t marker[32] = {};
  if (::GetEnvironmentVariableW(L"KADREL_MARKER_HANDLE", marker, 32) != 0) {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(marker, nullptr, 10));
    ::SetEvent(reinterpret_cast<HANDLE>(value));
  }
  wchar_t instance[256] = {};
  if (::GetEnvironmentVariableW(L"KADREL_HELD_INSTANCE", instance, 256) != 0) {
    text.append(instance_held(instance) ? L"instance held\n" : L"instance free\n");
  }
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
  const std::wstring temporary = std::wstring(target) + L".part";
  FILE* out = ::_wfopen(temporary.c_str(), L"wb");
  if (out == nullptr) return 4;
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return ::MoveFileExW(temporary.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
