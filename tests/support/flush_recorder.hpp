#pragma once
// What a test program that links flush_recorder.cpp among its own sources flushed: that file
// defines fsync in front of the C library's, for the program's code and the libraries linked
// into it statically, and records the path of each descriptor flushed before flushing it.
// POSIX only; never part of a library, so that no other program's fsync is taken over.
#include <filesystem>
#include <vector>

namespace kadrel::testing {

// The paths flushed since the last forget_flushes, in order.
std::vector<std::filesystem::path> flushed_paths();
void forget_flushes();

}  // namespace kadrel::testing
