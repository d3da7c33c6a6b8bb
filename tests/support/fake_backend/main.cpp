// The fake back end as a program, for end-to-end runs: serves every registered route set on
// 127.0.0.1 until SIGINT or SIGTERM, or until its standard input closes when started with
// --until-stdin-closes.
//
// Prints two lines on standard output once ready: the origin, then the path of the CA file
// to trust. Options: --port N (default: a free port).
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

#include "support/fake_backend/fake_backend.hpp"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  bool until_stdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--until-stdin-closes") {
      until_stdin = true;
    } else {
      std::cerr << "usage: fake-backend [--port N] [--until-stdin-closes]\n";
      return 2;
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  kadrel::testing::FakeBackend server;
  server.install_registered_routes();
  try {
    server.start(port);
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
  std::cout << server.origin() << '\n' << server.ca_file().string() << std::endl;
  if (until_stdin) {
    std::thread([] {
      char byte;
      while (::read(0, &byte, 1) > 0) {
      }
      g_stop = 1;
    }).detach();
  }
  while (g_stop == 0) ::usleep(50'000);
  server.stop();
  return 0;
}
