#pragma once
// updates::State: the update status, the prepared update and the busy flag shared by the check
// and the install.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace kadrel::updates {

// A release that passed every check, with its downloaded and verified installer.
struct PreparedUpdate {
  std::string version;    // the semantic version, without a leading "v"
  std::string url;        // the installer's address
  std::string signature;  // the base64 signature file it was verified with
  std::string file_name;  // the last segment of the installer's path
  Json manifest;          // the manifest that announced it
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
  bool operator==(const UpdateSnapshot&) const = default;
};

struct State {
  Guarded<UpdateFields> fields;
  std::atomic<bool> busy{false};
};

}  // namespace kadrel::updates
