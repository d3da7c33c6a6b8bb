#pragma once
// updates::State: the update status, the prepared update and the busy flag shared by the check
// and the install.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/text.hpp"

namespace kadrel::updates {

// A release that passed every check, with its downloaded installer.
struct PreparedUpdate {
  std::string version;
  std::string url;
  std::string signature;
  std::string file_name;
  Bytes installer;
};

struct UpdateFields {
  std::optional<std::uint64_t> lastCheckAtMs;
  std::string status;
  std::optional<std::string> version;
  std::optional<std::string> error;
  std::optional<PreparedUpdate> prepared;
};

struct UpdateSnapshot {
  std::string status;
  std::optional<std::string> version;
  std::optional<std::uint64_t> lastCheckAtMs;
  std::optional<std::string> error;
};

struct State {
  Guarded<UpdateFields> fields;
  std::atomic<bool> busy{false};
};

}  // namespace kadrel::updates
