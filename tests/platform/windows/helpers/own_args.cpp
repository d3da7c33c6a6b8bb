// Writes its arguments as the program reads them (platform::process_arguments), one per line,
// to the file named by KADREL_RECORD_FILE.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/command_line.hpp"

int main() {
  wchar_t target[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"KADREL_RECORD_FILE", target, MAX_PATH) == 0) return 2;
  std::string text;
  for (const auto& argument : kadrel::platform::process_arguments()) text.append(argument).append("\n");
  const std::wstring temporary = std::wstring(target) + L".part";
  FILE* out = ::_wfopen(temporary.c_str(), L"wb");
  if (out == nullptr) return 4;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fclose(out);
  return ::MoveFileExW(temporary.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
