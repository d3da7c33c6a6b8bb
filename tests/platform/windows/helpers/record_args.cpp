// Stands in for an installer: writes its own path and arguments, one per line, to the file
// named by KADREL_RECORD_FILE, and whether it inherited any handle it was not given.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  wchar_t target[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"KADREL_RECORD_FILE", target, MAX_PATH) == 0) return 2;
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (args == nullptr) return 3;
  std::wstring text;
  for (int i = 0; i < count; ++i) text.append(args[i]).append(L"\n");
  ::LocalFree(args);
  // The test's marker handle value, when given, must not be valid here.
  wchar_t marker[32] = {};
  if (::GetEnvironmentVariableW(L"KADREL_MARKER_HANDLE", marker, 32) != 0) {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(marker, nullptr, 10));
    DWORD flags = 0;
    const bool valid = ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
    text.append(valid ? L"inherited\n" : L"clean\n");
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
