#include <gtest/gtest.h>

#include "health/collect.hpp"
#include "platform/linux/system_facts.hpp"
#include "support/fakes.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

TEST(LinuxFacts, MountInfoAndSelection) {
  const char* text =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "28 27 254:1 / /home\\040perso rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "29 27 254:0 /var/lib /srv rw - ext4 /dev/vda rw\n"           // a bind mount
      "30 27 0:45 / /mnt/share rw - nfs4 server:/share rw\n"         // network
      "31 27 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n"
      "32 27 8:16 / /media/usb rw - vfat /dev/sdb rw\n"
      "33 27 254:0 / /again rw - ext4 /dev/vda rw\n"                  // same device
      "garbage\n";
  const auto mounts = parse_mountinfo(text);
  ASSERT_EQ(mounts.size(), 7u);
  EXPECT_EQ(mounts[1].mount_point, "/home perso");
  EXPECT_EQ(mounts[3].fs_type, "nfs4");
  const auto fixed = select_fixed_mounts(mounts, [](const MountEntry& m) { return m.major != 7 && m.major != 8; });
  std::vector<std::string> points;
  for (const auto& m : fixed) points.push_back(m.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/home perso"}));
}

// Mount tables as the kernel writes them on common installations.
TEST(LinuxFacts, VolumesOfCommonInstallations) {
  // The fake device check: sdb is a USB stick, loop devices are images.
  auto is_fixed = [](const MountEntry& m) { return m.major != 7 && !m.source.starts_with("/dev/sdb"); };
  struct Case {
    const char* name;
    const char* mountinfo;
    std::vector<std::string> volumes;
  };
  const Case cases[] = {
      {"btrfs root with /@ and /@home subvolumes on an anonymous device",
       "23 1 0:34 /@ / rw,relatime shared:1 - btrfs /dev/nvme0n1p3 rw,seclabel,compress=zstd:1,ssd,discard=async,space_cache=v2,subvolid=256,subvol=/@\n"
       "24 23 0:22 / /sys rw,nosuid,nodev,noexec,relatime shared:2 - sysfs sysfs rw,seclabel\n"
       "25 23 0:5 / /dev rw,nosuid shared:8 - devtmpfs devtmpfs rw,seclabel,size=4096k,mode=755,inode64\n"
       "30 25 0:26 / /dev/shm rw,nosuid,nodev shared:9 - tmpfs tmpfs rw,seclabel,inode64\n"
       "60 23 259:2 / /boot rw,relatime shared:29 - ext4 /dev/nvme0n1p2 rw,seclabel\n"
       "62 60 259:1 / /boot/efi rw,relatime shared:31 - vfat /dev/nvme0n1p1 rw,fmask=0077,dmask=0077,codepage=437\n"
       "64 23 0:34 /@home /home rw,relatime shared:33 - btrfs /dev/nvme0n1p3 rw,seclabel,compress=zstd:1,ssd,space_cache=v2,subvolid=257,subvol=/@home\n"
       "70 23 0:40 / /tmp rw,nosuid,nodev shared:35 - tmpfs tmpfs rw,seclabel,nr_inodes=1048576,inode64\n"
       "80 64 0:34 /@home/anna/src /srv/src rw,relatime - btrfs /dev/nvme0n1p3 rw,subvolid=257,subvol=/@home\n"
       "90 23 0:50 / /run/user/1000/doc rw,nosuid,nodev,relatime shared:300 - fuse.portal portal rw,user_id=1000\n"
       "95 23 8:17 / /run/media/anna/USB rw,nosuid,nodev,relatime shared:400 - exfat /dev/sdb1 rw,uid=1000\n"
       "96 23 7:3 / /var/lib/snapd/snap/core/1 ro,relatime - squashfs /dev/loop3 ro\n",
       {"/", "/boot"}},
      {"btrfs root in a snapshot, several subvolumes",
       "29 1 0:27 /@/.snapshots/1/snapshot / rw,relatime shared:1 - btrfs /dev/vda2 rw,ssd,space_cache=v2,subvolid=267,subvol=/@/.snapshots/1/snapshot\n"
       "40 29 0:27 /@/home /home rw,relatime shared:20 - btrfs /dev/vda2 rw,ssd,space_cache=v2,subvolid=264,subvol=/@/home\n"
       "41 29 0:27 /@/var /var rw,relatime shared:21 - btrfs /dev/vda2 rw,ssd,space_cache=v2,subvolid=258,subvol=/@/var\n"
       "42 29 0:27 /@/.snapshots /.snapshots rw,relatime shared:22 - btrfs /dev/vda2 rw,subvolid=266,subvol=/@/.snapshots\n"
       "43 29 0:45 / /data rw,relatime shared:23 - btrfs /dev/vdb rw,subvolid=5,subvol=/\n",
       {"/", "/data"}},
      {"ZFS root pool with several datasets and a boot pool",
       "25 1 0:24 / / rw,relatime shared:1 - zfs rpool/ROOT/ubuntu_3kx9ab rw,xattr,posixacl\n"
       "40 25 0:42 / /boot rw,nodev,relatime shared:20 - zfs bpool/BOOT/ubuntu_3kx9ab rw,xattr,posixacl\n"
       "41 25 0:43 / /home/anna rw,relatime shared:21 - zfs rpool/USERDATA/anna_g8k2 rw,xattr,posixacl\n"
       "42 25 0:44 / /var/lib rw,relatime shared:22 - zfs rpool/ROOT/ubuntu_3kx9ab/var/lib rw,xattr,posixacl\n"
       "43 25 0:45 / /srv rw,relatime shared:23 - zfs rpool/ROOT/ubuntu_3kx9ab/srv rw,xattr,posixacl\n"
       "44 40 259:1 / /boot/efi rw,relatime shared:24 - vfat /dev/nvme0n1p1 rw,fmask=0022\n"
       "45 25 0:46 / /run rw,nosuid,nodev,noexec,relatime shared:25 - tmpfs tmpfs rw,size=1628288k,mode=755\n",
       {"/", "/boot"}},
      {"ext4 with separate /home, a data disk, network and FUSE shares",
       "21 26 0:20 / /sys rw,nosuid,nodev,noexec,relatime shared:7 - sysfs sysfs rw\n"
       "26 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
       "27 26 8:3 / /home rw,relatime shared:30 - ext4 /dev/sda3 rw\n"
       "28 26 8:5 / /data rw,relatime shared:31 - xfs /dev/sda5 rw,attr2,inode64,logbufs=8\n"
       "29 26 0:45 / /mnt/nas rw,relatime shared:32 - nfs4 nas:/export rw,vers=4.2,addr=192.168.1.2\n"
       "30 26 0:46 / /mnt/share rw,relatime shared:33 - cifs //server/share rw,vers=3.1.1\n"
       "31 26 0:47 / /mnt/smb rw,relatime shared:34 - smb3 //server/other rw\n"
       "32 26 0:48 / /home/anna/remote rw,nosuid,nodev,relatime shared:35 - fuse.sshfs anna@host:/ rw,user_id=1000\n"
       "33 26 8:6 / /mnt/ntfs-3g rw,relatime shared:36 - fuseblk /dev/sda6 rw,user_id=0\n"
       "34 26 8:1 /srv/www /var/www rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
       "35 26 8:2 / /mnt/windows rw,relatime shared:37 - ntfs3 /dev/sda2 rw,iocharset=utf8\n"
       "36 26 8:16 / /media/anna/stick rw,nosuid,nodev - vfat /dev/sdb rw\n"
       "37 26 0:49 / /mnt/iso ro,relatime - iso9660 /dev/sr0 ro\n",
       {"/", "/home", "/data", "/mnt/windows"}},
      {"container with an overlay root and files bound from the host",
       "600 550 0:120 / / rw,relatime master:300 - overlay overlay rw,lowerdir=/var/lib/docker/overlay2/l/A,upperdir=/var/lib/docker/overlay2/x/diff,workdir=/var/lib/docker/overlay2/x/work\n"
       "601 600 0:123 / /proc rw,nosuid,nodev,noexec,relatime - proc proc rw\n"
       "602 600 0:124 / /dev rw,nosuid - tmpfs tmpfs rw,size=65536k,mode=755\n"
       "610 600 8:1 /var/lib/docker/containers/abc/resolv.conf /etc/resolv.conf rw,relatime - ext4 /dev/sda1 rw\n"
       "611 600 8:1 /var/lib/docker/containers/abc/hostname /etc/hostname rw,relatime - ext4 /dev/sda1 rw\n"
       "612 600 0:33 /@/var/lib/docker/containers/abc/hosts /etc/hosts rw,relatime - btrfs /dev/sda2 rw,subvolid=256,subvol=/@\n"
       "613 602 0:125 / /dev/shm rw,nosuid,nodev,noexec,relatime - tmpfs shm rw,size=65536k\n",
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> points;
    for (const auto& m : select_fixed_mounts(parse_mountinfo(c.mountinfo), is_fixed)) points.push_back(m.mount_point);
    EXPECT_EQ(points, c.volumes) << c.name;
  }
}

// A mount can be reached only while no mount covers it in the mount tree (by mount and parent
// ids, whatever the order of the lines): one sitting on it at its point, a sibling at a folder
// above its point, or one covering the mount it lies in. One covered is kept as hidden (counted
// as unavailable, never measured through the mount above it), once per file system that no
// reachable mount shows.
TEST(LinuxFacts, ADiskMountedOverIsHiddenNotListedTwice) {
  auto is_fixed = [](const MountEntry&) { return true; };
  struct Case {
    const char* name;
    const char* mountinfo;
    std::vector<std::string> volumes;  // mount points, "(hidden)" after a hidden one
  };
  const Case cases[] = {
      {"two disks at /mnt",
       "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "33 26 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n"
       "34 33 8:49 / /mnt rw - xfs /dev/sdd1 rw\n",
       {"/", "/mnt (hidden)", "/mnt"}},
      {"three disks at /mnt",
       "33 26 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n"
       "34 33 8:49 / /mnt rw - xfs /dev/sdd1 rw\n"
       "35 34 8:65 / /mnt rw - ext4 /dev/sde1 rw\n",
       {"/mnt (hidden)", "/mnt (hidden)", "/mnt"}},
      {"a memory file system over a disk",
       "33 26 8:33 / /data rw - ext4 /dev/sdc1 rw\n"
       "34 33 0:40 / /data rw - tmpfs tmpfs rw\n",
       {"/data (hidden)"}},
      {"a hidden disk also mounted where it can be reached",
       "33 26 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n"
       "34 33 8:49 / /mnt rw - xfs /dev/sdd1 rw\n"
       "35 26 8:33 / /srv rw - ext4 /dev/sdc1 rw\n",
       {"/mnt", "/srv"}},
      {"the same disk mounted twice at one place",
       "33 26 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n"
       "34 33 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n",
       {"/mnt"}},
      {"a disk under a folder of another disk", 
       "33 26 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n"
       "34 33 8:49 / /mnt/inner rw - xfs /dev/sdd1 rw\n",
       {"/mnt", "/mnt/inner"}},
      {"a disk under a folder that a later disk mounted above covers",
       "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "33 20 8:33 / /mnt/inner rw - ext4 /dev/sdc1 rw\n"
       "34 20 8:49 / /mnt rw - xfs /dev/sdd1 rw\n",
       {"/", "/mnt/inner (hidden)", "/mnt"}},
      // Lookups start in the root mount and never follow a mount stacked on the root itself.
      {"a disk mounted on the root",
       "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "33 20 8:33 / /data rw - ext4 /dev/sdc1 rw\n"
       "34 20 8:65 / / rw - ext4 /dev/sde1 rw\n",
       {"/", "/data", "/ (hidden)"}},
      {"a disk mounted on the root of a view whose root mount is not listed (a chroot)",
       "33 26 8:33 / /data rw - ext4 /dev/sdc1 rw\n"
       "34 26 8:1 / / rw - ext4 /dev/sda1 rw\n",
       {"/data", "/ (hidden)"}},
      // Kernels list mounts by id, and a moved mount keeps the id it was made with.
      {"a memory file system moved over /mnt after a disk was mounted at /mnt/inner",
       "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "30 20 0:40 / /mnt rw - tmpfs tmpfs rw\n"
       "33 20 8:33 / /mnt/inner rw - ext4 /dev/sdc1 rw\n",
       {"/", "/mnt/inner (hidden)"}},
      {"a disk moved on top of the disk at /mnt/inner",
       "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "31 34 8:49 / /mnt/inner rw - xfs /dev/sdd1 rw\n"
       "34 20 8:33 / /mnt/inner rw - ext4 /dev/sdc1 rw\n",
       {"/", "/mnt/inner", "/mnt/inner (hidden)"}},
      {"a disk moved into the memory file system that covers the disk at its point",
       "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "30 20 0:40 / /mnt rw - tmpfs tmpfs rw\n"
       "31 30 8:49 / /mnt/inner rw - xfs /dev/sdd1 rw\n"
       "33 20 8:33 / /mnt/inner rw - ext4 /dev/sdc1 rw\n",
       {"/", "/mnt/inner", "/mnt/inner (hidden)"}},
      {"a disk inside a disk that a memory file system moved on top of covers",
       "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "32 33 0:40 / /mnt rw - tmpfs tmpfs rw\n"
       "33 20 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n"
       "34 33 8:49 / /mnt/inner rw - xfs /dev/sdd1 rw\n",
       {"/", "/mnt (hidden)", "/mnt/inner (hidden)"}},
      {"later mounts whose names only begin alike cover nothing",
       "33 26 8:33 / /mnt/inner rw - ext4 /dev/sdc1 rw\n"
       "34 26 8:49 / /mnt/in rw - xfs /dev/sdd1 rw\n"
       "35 26 8:65 / /mnt/inner-old rw - ext4 /dev/sde1 rw\n",
       {"/mnt/inner", "/mnt/in", "/mnt/inner-old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> points;
    for (const auto& m : select_fixed_mounts(parse_mountinfo(c.mountinfo), is_fixed)) {
      points.push_back(m.mount_point + (m.hidden ? " (hidden)" : ""));
    }
    EXPECT_EQ(points, c.volumes);
  }
}

// Through to the health record: the disk mounted over is counted as unavailable, a mount point
// listed once with the figures of the disk on top, and the hidden disk never measured (its
// point would give the figures of what covers it).
TEST(LinuxFacts, ADiskMountedOverCountsAsUnavailableInTheRecord) {
  struct Case {
    const char* name;
    const char* mountinfo;
    std::vector<std::string> measured;  // also the volumes of the record
  };
  const Case cases[] = {
      {"a disk on top of another",
       "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "33 26 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n"
       "34 33 8:49 / /mnt rw - xfs /dev/sdd1 rw\n",
       {"/", "/mnt"}},
      {"a memory file system moved over the folder above a disk",
       "20 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "30 20 0:40 / /mnt rw - tmpfs tmpfs rw\n"
       "33 20 8:33 / /mnt/inner rw - ext4 /dev/sdc1 rw\n",
       {"/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mounts = select_fixed_mounts(parse_mountinfo(c.mountinfo), [](const MountEntry&) { return true; });
    std::vector<std::string> measured;
    kadrel::testing::FakeSystemFacts facts;
    facts.volumes = measure_fixed_mounts(mounts, [&measured](std::string_view root) -> Result<VolumeFacts> {
      measured.emplace_back(root);
      return VolumeFacts{std::string(root), "", 100, 40, true};
    });
    EXPECT_EQ(measured, c.measured);
    auto health = health::collect_device_health(facts, 1'700'000'000'000);
    ASSERT_TRUE(health) << health.error();
    std::vector<std::string> ids;
    for (const auto& volume : health->volumes) ids.push_back(volume.id);
    EXPECT_EQ(ids, c.measured);
    EXPECT_EQ(health->unavailableVolumes, 1u);
  }
}

TEST(LinuxFacts, MountSourcesAndDeviceChecks) {
  const auto mounts = parse_mountinfo(
      "23 1 0:34 /@ / rw - btrfs /dev/mapper/luks\\0401 rw,subvolid=256,subvol=/@\n"
      "24 1 0:35 / /x rw - btrfs\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].source, "/dev/mapper/luks 1");
  EXPECT_EQ(mounts[0].super_options, "rw,subvolid=256,subvol=/@");
  EXPECT_TRUE(mounts_whole_file_system(mounts[0]));
  EXPECT_EQ(mounts[1].source, "");
  // Anonymous device numbers are checked through the source, which must be a block device.
  for (const char* source : {"", "rpool/ROOT", "/dev/null", "/dev/no-such-device", "server:/export"}) {
    MountEntry m;
    m.fs_type = "btrfs";
    m.source = source;
    EXPECT_FALSE(is_fixed_mount(m)) << source;
  }
}

TEST(LinuxFacts, MemInfo) {
  auto memory = parse_meminfo("MemTotal:       16384 kB\nMemFree:  1 kB\nMemAvailable:    8192 kB\n");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total, 16384u * 1024);
  EXPECT_EQ(memory->available, 8192u * 1024);
  EXPECT_FALSE(parse_meminfo("MemTotal: 1 kB\n"));
}

TEST(LinuxFacts, ThisComputer) {
  LinuxSystemFacts facts;
  EXPECT_EQ(facts.os_name(), "Linux");
  ASSERT_TRUE(facts.os_version());
  EXPECT_TRUE(facts.os_version()->starts_with("Linux "));
  EXPECT_GE(facts.logical_processors(), 1u);
  EXPECT_TRUE(facts.uptime_seconds());
  auto memory = facts.memory();
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->total, 0u);
  EXPECT_LE(memory->available, memory->total);
  auto root = facts.volume("/");
  ASSERT_TRUE(root);
  EXPECT_LE(root->free, root->total);
  auto volumes = facts.fixed_volumes();
  ASSERT_TRUE(volumes);
  for (const auto& v : *volumes) EXPECT_TRUE(v.fixed);
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
