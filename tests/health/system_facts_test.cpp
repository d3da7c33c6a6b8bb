#include <gtest/gtest.h>

#include "platform/linux/system_facts.hpp"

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
  const auto fixed = select_fixed_mounts(mounts, [](unsigned major, unsigned) { return major != 7 && major != 8; });
  std::vector<std::string> points;
  for (const auto& m : fixed) points.push_back(m.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/home perso"}));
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
