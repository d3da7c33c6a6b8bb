#pragma once
// Facts of this Linux computer: the host's name and kernel, memory from /proc/meminfo, uptime
// from the boot clock, and the fixed volumes (local disk file systems on non-removable devices).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/facilities.hpp"

namespace kadrel::platform::linux_desktop {

// One line of /proc/self/mountinfo, as far as the volume list needs it.
struct MountEntry {
  std::uint64_t id = 0;
  std::uint64_t parent_id = 0;  // the mount its mount point lies in (or sits on, at the same point)
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // the mounted part of the file system ("/" unless a bind mount)
  std::string mount_point;  // octal escapes decoded
  std::string fs_type;
  std::string source;         // the device, pool dataset or server the file system comes from
  std::string super_options;  // the file system's own options (btrfs: "subvol=/@" among them)
  bool hidden = false;        // set by select_fixed_mounts: no lookup of its mount point reaches it
};

std::vector<MountEntry> parse_mountinfo(std::string_view text);
// Total and available memory in bytes from the text of /proc/meminfo.
std::optional<MemoryFacts> parse_meminfo(std::string_view text);

// A file system kept on a local disk (ext2/3/4, xfs, btrfs, zfs, f2fs, bcachefs, jfs, reiserfs,
// nilfs2, and the vfat, exfat and ntfs of a shared partition). Memory, overlay, image, network
// and FUSE file systems are not.
bool is_disk_file_system(std::string_view fs_type);
// The mount shows a whole file system: its root, or for btrfs the root of the subvolume it
// mounts; anything else is a bind mount of a folder or a file.
bool mounts_whole_file_system(const MountEntry& mount);
// The firmware's boot partition (vfat at /boot/efi, /efi or /boot): not a volume of the user.
bool is_boot_partition(const MountEntry& mount);
// Two mounts of one file system: one device number, one btrfs or bcachefs source (subvolumes),
// or one ZFS pool (its datasets share the pool's space).
bool same_file_system(const MountEntry& a, const MountEntry& b);

// Whether a lookup of each mount's point ends in that mount, read from the mount tree (each
// mount's id and its parent's), whatever the order of the lines: the kernel lists them by id,
// and a mount moved (`mount --move`) keeps the id it was made with. A lookup starts in the
// process's root mount, which it never leaves for a mount stacked on the root itself; from a
// mount it reaches, it enters the child at the highest point on its way ("/mnt" before
// "/mnt/inner", never "/mnt-old"), and of a stack of mounts at one point the top one. So a mount
// is out of reach when a sibling sits at a folder above its point, when another mount sits on it
// at its own point, or when the mount it lies in is out of reach; one mounted inside the mount
// that covers such a place is reached. A mount whose parent is not listed lies in the process's
// root mount outside this view (a chroot); it sits on the root itself when it is listed at "/"
// beside mounts elsewhere in that parent, and it is the root mount when it is that parent's
// only child at "/".
std::vector<bool> reachable_mounts(const std::vector<MountEntry>& mounts);

// The fixed volumes, in mount order, one per file system: a whole disk file system that is
// not the boot partition and, except for ZFS whose pools have no single device to ask,
// whose block device `is_fixed` accepts (not removable, not a loop or RAM device). A mount that
// no lookup of its point reaches (`reachable_mounts`) keeps its place with `hidden` set (it
// cannot be measured), once per file system that no reachable mount shows.
template <class IsFixed>
std::vector<MountEntry> select_fixed_mounts(const std::vector<MountEntry>& mounts, IsFixed is_fixed) {
  std::vector<std::pair<std::size_t, MountEntry>> kept;
  auto shown = [&kept](const MountEntry& mount) {
    for (const auto& [at, other] : kept) {
      if (same_file_system(other, mount)) return true;
    }
    return false;
  };
  const std::vector<bool> reachable = reachable_mounts(mounts);
  // The reachable mounts first, so that a file system mounted both under and elsewhere is
  // measured where it can be.
  for (const bool hidden : {false, true}) {
    for (std::size_t at = 0; at < mounts.size(); ++at) {
      const auto& mount = mounts[at];
      if (reachable[at] == hidden || !is_disk_file_system(mount.fs_type) || !mounts_whole_file_system(mount) ||
          is_boot_partition(mount)) {
        continue;
      }
      if (shown(mount) || (mount.fs_type != "zfs" && !is_fixed(mount))) continue;
      kept.emplace_back(at, mount);
      kept.back().second.hidden = hidden;
    }
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MountEntry> out;
  out.reserve(kept.size());
  for (auto& [at, mount] : kept) out.push_back(std::move(mount));
  return out;
}

// The facts of the selected mounts, in their order: measured with `measure` (a mount point to
// a Result<VolumeFacts>) where they can be reached; one mounted over, or one that cannot be
// measured, with a size of 0, which the collection counts as unavailable.
template <class Measure>
std::vector<VolumeFacts> measure_fixed_mounts(const std::vector<MountEntry>& mounts, Measure measure) {
  std::vector<VolumeFacts> volumes;
  for (const auto& mount : mounts) {
    // A covered mount's point would give the figures of the mount over it: it is not measured.
    Result<VolumeFacts> measured = fail("mounted over");
    if (!mount.hidden) measured = measure(mount.mount_point);
    if (measured) {
      volumes.push_back(std::move(*measured));
    } else {
      volumes.push_back(VolumeFacts{mount.mount_point, "", 0, 0, true});
    }
  }
  return volumes;
}

// The block device behind a mount is fixed: its own device number, or for a file system with
// an anonymous device number (btrfs, bcachefs) the device its source names under /dev.
bool is_fixed_mount(const MountEntry& mount);

class LinuxSystemFacts final : public SystemFacts {
 public:
  std::optional<std::string> computer_name() override;
  std::string os_name() override;
  std::string architecture() override;
  std::optional<std::string> os_version() override;
  std::uint32_t logical_processors() override;
  Result<std::uint64_t> uptime_seconds() override;
  Result<MemoryFacts> memory() override;
  std::string system_volume() override;
  Result<VolumeFacts> volume(std::string_view root) override;
  Result<std::vector<VolumeFacts>> fixed_volumes() override;
};

}  // namespace kadrel::platform::linux_desktop
