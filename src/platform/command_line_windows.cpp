// The Windows part of the process arguments: the command line the process was given, split as
// the system splits it for every program.
#include "platform/command_line.hpp"

#include <windows.h>

#include <shellapi.h>

#include "base/win32.hpp"

namespace kadrel::platform {

std::vector<std::string> process_arguments() {
  int count = 0;
  win32::LocalBuffer split(::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::string> args;
  if (split.get() == nullptr) return args;
  const auto* list = static_cast<const wchar_t* const*>(split.get());
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(list[i]));
  return args;
}

}  // namespace kadrel::platform
