#include "platform/linux/system_facts.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>

#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/files.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The kernel writes space, tab, line feed and backslash in paths as \ooo.
std::string decode_octal(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string_view digits = text.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// Kernel files report no size; the mount table is the largest, even with thousands of mounts.
std::optional<std::string> read_small_file(const std::string& path) {
  auto bytes = read_file_capped(path, 16 * 1024 * 1024);
  if (!bytes) return std::nullopt;
  return std::string(as_text(*bytes));
}

// A block device counts as fixed unless the kernel marks it (or its disk) removable, or it is
// a loop, RAM, compressed-RAM, network or optical device.
bool is_fixed_device(unsigned major, unsigned minor) {
  const std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  char target[4096];
  const ssize_t length = ::readlink(base.c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  const std::string_view link(target, static_cast<std::size_t>(length));
  const std::string_view name = link.substr(link.rfind('/') + 1);
  for (const std::string_view prefix : {"loop", "ram", "zram", "nbd", "sr"}) {
    if (name.starts_with(prefix)) return false;
  }
  const bool partition = ::access((base + "/partition").c_str(), F_OK) == 0;
  auto removable = read_small_file(partition ? base + "/../removable" : base + "/removable");
  return !(removable && !removable->empty() && (*removable)[0] == '1');
}

// The value of one comma-separated option ("subvol" in "rw,subvolid=256,subvol=/@").
std::optional<std::string_view> option_value(std::string_view options, std::string_view name) {
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    const std::string_view option = options.substr(0, comma);
    if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=') {
      return option.substr(name.size() + 1);
    }
    options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
  }
  return std::nullopt;
}

// Mount points are absolute and have no trailing "/" (but "/" itself): "/mnt/inner" lies below
// "/mnt" and "/", "/mnt-old" does not lie below "/mnt".
bool strictly_below(std::string_view above, std::string_view point) {
  if (point.size() <= above.size() || !point.starts_with(above)) return false;
  return above.ends_with('/') || point[above.size()] == '/';
}

}  // namespace

std::vector<bool> reachable_mounts(const std::vector<MountEntry>& mounts) {
  const std::size_t count = mounts.size();
  std::vector<bool> reachable(count, false);
  std::unordered_map<std::uint64_t, std::size_t> by_id;
  for (std::size_t at = 0; at < count; ++at) by_id.emplace(mounts[at].id, at);
  std::vector<std::vector<std::size_t>> children(count);
  std::map<std::uint64_t, std::vector<std::size_t>> outside;  // an unlisted parent -> its mounts
  for (std::size_t at = 0; at < count; ++at) {
    const auto parent = by_id.find(mounts[at].parent_id);
    if (parent == by_id.end() || mounts[at].parent_id == mounts[at].id) {
      outside[mounts[at].parent_id].push_back(at);
    } else {
      children[parent->second].push_back(at);
    }
  }

  // The mounts that lookups walk through: reached at their point with nothing on top of them.
  std::vector<std::size_t> walked;
  // From a walked mount at `point`, the mounts `inside` it that a lookup enters, and the top of
  // the stack at each of their points.
  auto enter = [&](std::string_view point, const std::vector<std::size_t>& inside) {
    std::unordered_map<std::string_view, std::size_t> met;  // a point -> the mount met there
    for (const std::size_t child : inside) {
      // One on the walked mount's own point is on the root (never followed); two children at
      // one point are not made by current kernels, the later listed is taken.
      if (strictly_below(point, mounts[child].mount_point)) met[mounts[child].mount_point] = child;
    }
    for (const auto& [at, child] : met) {
      bool covered = false;
      for (std::size_t slash = at.rfind('/'); slash != std::string_view::npos && slash > 0 && !covered;
           slash = at.rfind('/', slash - 1)) {
        const std::string_view folder = at.substr(0, slash);
        if (!strictly_below(point, folder)) break;
        covered = met.contains(folder);
      }
      if (covered) continue;
      std::size_t top = child;
      for (bool stacked = true; stacked;) {
        stacked = false;
        std::size_t above = top;
        for (const std::size_t on : children[top]) {
          if (mounts[on].mount_point == mounts[top].mount_point) above = on;
        }
        if (above != top) {
          top = above;
          stacked = true;
        }
      }
      reachable[top] = true;
      walked.push_back(top);
    }
  };
  for (const auto& [parent, inside] : outside) {
    const bool elsewhere =
        std::any_of(inside.begin(), inside.end(), [&mounts](std::size_t at) { return mounts[at].mount_point != "/"; });
    if (elsewhere) {
      enter("/", inside);
    } else {
      reachable[inside.front()] = true;
      walked.push_back(inside.front());
    }
  }
  for (std::size_t next = 0; next < walked.size(); ++next) {
    enter(mounts[walked[next]].mount_point, children[walked[next]]);
  }
  return reachable;
}

bool is_disk_file_system(std::string_view fs_type) {
  for (const std::string_view known : {"ext2", "ext3", "ext4", "xfs", "btrfs", "zfs", "f2fs", "bcachefs", "jfs",
                                       "reiserfs", "nilfs2", "vfat", "exfat", "ntfs3", "ntfs"}) {
    if (fs_type == known) return true;
  }
  return false;
}

bool mounts_whole_file_system(const MountEntry& mount) {
  if (mount.root == "/") return true;
  if (mount.fs_type != "btrfs") return false;
  const auto subvolume = option_value(mount.super_options, "subvol");
  return subvolume && *subvolume == mount.root;
}

bool is_boot_partition(const MountEntry& mount) {
  return mount.fs_type == "vfat" &&
         (mount.mount_point == "/boot/efi" || mount.mount_point == "/efi" || mount.mount_point == "/boot");
}

bool same_file_system(const MountEntry& a, const MountEntry& b) {
  if (a.fs_type != b.fs_type) return false;
  if (a.fs_type == "zfs") return a.source.substr(0, a.source.find('/')) == b.source.substr(0, b.source.find('/'));
  if (a.major == b.major && a.minor == b.minor) return true;
  return a.major == 0 && b.major == 0 && !a.source.empty() && a.source == b.source;
}

bool is_fixed_mount(const MountEntry& mount) {
  if (mount.major != 0) return is_fixed_device(mount.major, mount.minor);
  // bcachefs names all its devices, colon-separated; the first one stands for them.
  const std::string device = mount.source.substr(0, mount.source.find(':'));
  if (!device.starts_with("/dev/")) return false;
  struct stat info {};
  if (::stat(device.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return false;
  return is_fixed_device(major(info.st_rdev), minor(info.st_rdev));
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto fields = split_fields(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (fields.size() < 7) continue;
    const auto colon = fields[2].find(':');
    if (colon == std::string_view::npos) continue;
    MountEntry entry;
    if (std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), entry.id).ec != std::errc() ||
        std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), entry.parent_id).ec != std::errc()) {
      continue;
    }
    const auto major_text = fields[2].substr(0, colon);
    const auto minor_text = fields[2].substr(colon + 1);
    if (std::from_chars(major_text.data(), major_text.data() + major_text.size(), entry.major).ec != std::errc() ||
        std::from_chars(minor_text.data(), minor_text.data() + minor_text.size(), entry.minor).ec != std::errc()) {
      continue;
    }
    entry.root = decode_octal(fields[3]);
    entry.mount_point = decode_octal(fields[4]);
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 1 >= fields.size()) continue;
    entry.fs_type = std::string(fields[dash + 1]);
    if (dash + 2 < fields.size()) entry.source = decode_octal(fields[dash + 2]);
    if (dash + 3 < fields.size()) entry.super_options = decode_octal(fields[dash + 3]);
    mounts.push_back(std::move(entry));
  }
  return mounts;
}

std::optional<MemoryFacts> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto fields = split_fields(line);
    if (fields.size() < 2) continue;
    std::uint64_t value = 0;
    if (std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), value).ec != std::errc()) continue;
    const std::uint64_t scale = fields.size() >= 3 && fields[2] == "kB" ? 1024 : 1;
    if (fields[0] == "MemTotal:") total = value * scale;
    if (fields[0] == "MemAvailable:") available = value * scale;
  }
  if (!total || !available) return std::nullopt;
  return MemoryFacts{*total, *available};
}

std::optional<std::string> LinuxSystemFacts::computer_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::string LinuxSystemFacts::os_name() { return "Linux"; }

std::string LinuxSystemFacts::architecture() {
  utsname host{};
  if (::uname(&host) != 0) return "x86_64";
  return host.machine;
}

std::optional<std::string> LinuxSystemFacts::os_version() {
  utsname host{};
  if (::uname(&host) != 0) return std::nullopt;
  return std::string(host.sysname) + " " + host.release;
}

std::uint32_t LinuxSystemFacts::logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint32_t>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

Result<std::uint64_t> LinuxSystemFacts::uptime_seconds() {
  timespec boot{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || boot.tv_sec < 0) {
    return fail(std::strerror(errno));
  }
  return static_cast<std::uint64_t>(boot.tv_sec);
}

Result<MemoryFacts> LinuxSystemFacts::memory() {
  auto text = read_small_file("/proc/meminfo");
  if (!text) return fail("/proc/meminfo unreadable");
  auto facts = parse_meminfo(*text);
  if (!facts) return fail("/proc/meminfo incomplete");
  return *facts;
}

std::string LinuxSystemFacts::system_volume() { return "/"; }

Result<VolumeFacts> LinuxSystemFacts::volume(std::string_view root) {
  struct statvfs space {};
  const std::string path(root);
  if (::statvfs(path.c_str(), &space) != 0) return fail(std::strerror(errno));
  VolumeFacts facts;
  facts.id = path;
  facts.total = static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize;
  facts.free = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  facts.fixed = true;
  return facts;
}

Result<std::vector<VolumeFacts>> LinuxSystemFacts::fixed_volumes() {
  auto text = read_small_file("/proc/self/mountinfo");
  if (!text) return fail("/proc/self/mountinfo unreadable");
  return measure_fixed_mounts(select_fixed_mounts(parse_mountinfo(*text), is_fixed_mount),
                              [this](std::string_view root) { return volume(root); });
}

}  // namespace kadrel::platform::linux_desktop
