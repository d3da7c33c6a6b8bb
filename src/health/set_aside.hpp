#pragma once
// Keeping an unreadable state file: it is renamed out of the way before a new one replaces it,
// so its content can still be looked at or recovered by hand.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kadrel::health {

inline constexpr std::size_t kSetAsideKept = 3;
inline constexpr const char* kSetAsideInfix = ".damaged-";

// Renames the regular file at `file` to "<name>.damaged-<ms>" in the same folder, owner-only,
// and removes all but the three newest such copies. A link, a folder or anything else that is
// not a regular file is left where it is; nothing is ever opened or removed through a link.
// Answers the copy's path, or none when nothing was set aside.
std::optional<std::filesystem::path> set_aside_damaged(const std::filesystem::path& file, std::uint64_t now_ms);

}  // namespace kadrel::health
