#pragma once
// The diagnostics journal's shared state: the newest events in memory, behind one lock.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "base/guarded.hpp"

namespace kadrel::technical {

struct DiagnosticEvent {
  std::uint64_t atMs = 0;
  std::string event;    // a fixed UPPER_SNAKE code of the caller
  std::string outcome;  // a fixed UPPER_SNAKE code of the caller
  std::optional<std::uint16_t> status;
};

struct Diagnostics {
  // One lock over the list and every write to the journal files.
  Guarded<std::deque<DiagnosticEvent>> events;
};

}  // namespace kadrel::technical
