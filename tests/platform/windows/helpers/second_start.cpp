// A second start: second_start IDENTIFIER ARG... hands ARG... and its working folder to the
// running instance. Exit codes: 0 handed over, 3 it was the first instance, 4 refused.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/windows/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  kadrel::platform::windows_desktop::PipeSingleInstance instance(argv[1], [](std::function<void()>) {});
  kadrel::platform::SingleInstance::Handover mine;
  for (int i = 2; i < argc; ++i) mine.args.emplace_back(argv[i]);
  mine.cwd = "C:\\travail";
  auto first = instance.acquire(mine, nullptr);
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().c_str());
    return 4;
  }
  return *first ? 3 : 0;
}
