// The Linux part of the process arguments: the kernel's list, each argument ended by a zero byte.
#include "platform/command_line.hpp"

#include "base/files.hpp"
#include "base/text.hpp"

namespace kadrel::platform {
namespace {

// The kernel bounds the argument list far below this.
constexpr std::size_t kCommandLineLimit = 8 * 1024 * 1024;

}  // namespace

std::vector<std::string> process_arguments() {
  auto read = read_file_capped("/proc/self/cmdline", kCommandLineLimit);
  const std::string all = read ? std::string(as_text(*read)) : std::string();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace kadrel::platform
