#pragma once
// What a test program that links flush_recorder.cpp among its own sources flushed: that file
// defines fsync in front of the C library's, for the program's code and the libraries linked
// into it statically, and records the path of each descriptor flushed before flushing it. A
// test may make the flushes of one path fail, as a disk that reports an error does.
// POSIX only; never part of a library, so that no other program's fsync is taken over.
#include <filesystem>
#include <vector>

namespace kadrel::testing {

// The paths flushed since the last forget_flushes, in order.
std::vector<std::filesystem::path> flushed_paths();
void forget_flushes();

// From now on each flush of `path` fails with `error` (still recorded, never reaching the
// system) until the object ends.
class FailingFlushes {
 public:
  explicit FailingFlushes(std::filesystem::path path, int error);
  ~FailingFlushes();
  FailingFlushes(const FailingFlushes&) = delete;
  FailingFlushes& operator=(const FailingFlushes&) = delete;
};

}  // namespace kadrel::testing
