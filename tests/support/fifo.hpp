#pragma once
// FIFOs planted where the program expects a file, and a bounded run of code that might wait on
// one for ever: when the code has not returned in time, the FIFOs are opened from the other side
// until it does, and the run counts as hung.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace kadrel::testing {

inline bool plant_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

inline bool returns_within(std::chrono::milliseconds limit, const std::function<void()>& work,
                           const std::vector<std::filesystem::path>& fifos) {
  std::promise<void> done;
  auto finished = done.get_future();
  std::thread worker([&] {
    work();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  while (finished.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      // Read-write never waits, and releases both a waiting reader and a waiting writer.
      const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  worker.join();
  return in_time;
}

}  // namespace kadrel::testing
