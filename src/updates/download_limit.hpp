#pragma once
// The installer's size limit, applied to the announced length and to the running total of the
// received chunks, so memory never holds more than the limit and one chunk.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace kadrel::updates {

inline constexpr std::uint64_t kInstallerSizeLimit = 134'217'728;  // 128 MiB, accepted exactly

// The whole download's time limit for a size limit: time to connect and for the reply to start,
// then the largest accepted installer at the rate of a slow line, never less than three minutes.
// A download that stops moving is dropped sooner by the transport's stall guard.
inline constexpr std::uint64_t kSlowestDownloadBytesPerSecond = 262'144;  // 256 KiB/s
inline constexpr std::chrono::seconds kDownloadStartAllowance{60};
inline constexpr std::chrono::seconds kShortestDownloadTimeLimit{180};

constexpr std::chrono::milliseconds download_time_limit(std::uint64_t size_limit) {
  const auto transfer = std::chrono::seconds(
      static_cast<std::int64_t>((size_limit + kSlowestDownloadBytesPerSecond - 1) / kSlowestDownloadBytesPerSecond));
  return std::max<std::chrono::milliseconds>(kShortestDownloadTimeLimit, kDownloadStartAllowance + transfer);
}

class DownloadMeter {
 public:
  explicit DownloadMeter(std::uint64_t limit = kInstallerSizeLimit) : limit_(limit) {}

  // Counts one chunk (saturating at the largest u64); false when the download must stop: the
  // total or the announced Content-Length is past the limit.
  bool accept_chunk(std::uint64_t length, std::optional<std::uint64_t> announced) {
    total_ = length > std::numeric_limits<std::uint64_t>::max() - total_ ? std::numeric_limits<std::uint64_t>::max()
                                                                       : total_ + length;
    if (announced && *announced > limit_) return false;
    return total_ <= limit_;
  }

  std::uint64_t total() const { return total_; }
  std::uint64_t limit() const { return limit_; }
  bool within_limit(std::uint64_t complete_size) const { return complete_size <= limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
};

}  // namespace kadrel::updates
