#include "health/set_aside.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files.hpp"

namespace kadrel::health {
namespace {

namespace fs = std::filesystem;

// The stamp of a copy's name: "<name>.damaged-" followed by decimal digits only.
std::optional<std::uint64_t> copy_stamp(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size());
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t stamp = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), stamp);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return stamp;
}

void keep_newest_copies(const fs::path& folder, const std::string& prefix) {
  std::vector<std::pair<std::uint64_t, fs::path>> copies;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (auto stamp = copy_stamp(name, prefix)) copies.emplace_back(*stamp, it->path());
  }
  if (copies.size() <= kSetAsideKept) return;
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The entry itself goes: a link among the copies is removed, its target stays.
  for (std::size_t i = kSetAsideKept; i < copies.size(); ++i) fs::remove(copies[i].second, error);
}

// A copy already made of this very file (a second name of it), so that a file kept in place is
// not copied again at every start until it is replaced.
std::optional<fs::path> existing_link(const fs::path& folder, const std::string& prefix, const FileIdentity& file) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!copy_stamp(it->path().filename().string(), prefix)) continue;
    if (entry_identity(it->path()) == file) return it->path();
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> set_aside_damaged(const fs::path& file, std::uint64_t now_ms, SetAside mode) {
  OpenFile opened = open_regular_file(file);
  if (!opened || !opened.narrow_to_owner()) return std::nullopt;
  const auto identity = opened.identity();
  if (!identity) return std::nullopt;
  const fs::path folder = file.parent_path();
  const std::string prefix = file.filename().string() + kSetAsideInfix;
  std::optional<fs::path> moved;
  if (mode == SetAside::KeepOriginal) moved = existing_link(folder, prefix, *identity);
  if (moved) return moved;
  // Never over an earlier copy: a name already taken moves on to the next millisecond.
  for (std::uint64_t stamp = now_ms; stamp < now_ms + 64 && !moved; ++stamp) {
    const fs::path copy = folder / (prefix + std::to_string(stamp));
    const NewName made = mode == SetAside::KeepOriginal ? opened.link_as(file, copy) : rename_no_replace(file, copy);
    if (made == NewName::Made) {
      moved = copy;
    } else if (made == NewName::Failed) {
      break;
    }
  }
  opened = OpenFile();
  if (moved) keep_newest_copies(folder, prefix);
  return moved;
}

}  // namespace kadrel::health
