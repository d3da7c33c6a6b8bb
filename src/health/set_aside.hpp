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

// What becomes of the file itself: moved to the copy's name, or kept where it is beside the copy
// (for a file still in use until a write replaces it, so that a crash before that write loses
// nothing).
enum class SetAside { Move, KeepOriginal };

// Renames the regular file at `file` to "<name>.damaged-<ms>" in the same folder, owner-only,
// and removes all but the three newest such copies. A link, a folder or anything else that is
// not a regular file is left where it is; nothing is ever opened or removed through a link.
// With KeepOriginal the copy is a second name of the same file (a hard link), or where the file
// system has none, a copy of its bytes; the file stays, and a second call while it is still
// there answers the same copy. Answers the copy's path, or none when nothing was set aside.
std::optional<std::filesystem::path> set_aside_damaged(const std::filesystem::path& file, std::uint64_t now_ms,
                                                       SetAside mode = SetAside::Move);

}  // namespace kadrel::health
