#include <gtest/gtest.h>

#include "health/collect.hpp"
#include "support/fakes.hpp"

namespace kadrel::health {
namespace {

using kadrel::testing::FakeSystemFacts;
using platform::VolumeFacts;

TEST(Collection, FillsTheRecordFromTheFacts) {
  FakeSystemFacts facts;
  facts.volumes = {VolumeFacts{"/", "", 3, 1, true}, VolumeFacts{"/home", "", 8, 1, true}};
  auto health = collect_device_health(facts, 1'700'000'000'123);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->schemaVersion, 1u);
  EXPECT_EQ(health->deviceName, "poste-test");
  EXPECT_EQ(health->windowsVersion, "Linux 6.1.0");
  EXPECT_EQ(health->architecture, "x86_64");
  EXPECT_EQ(health->uptimeSeconds, 3600u);
  EXPECT_EQ(health->memoryTotalBytes, 16ull << 30);
  EXPECT_EQ(health->memoryAvailableBytes, 8ull << 30);
  EXPECT_EQ(health->collectedAtMs, 1'700'000'000'123u);
  ASSERT_EQ(health->volumes.size(), 2u);
  EXPECT_EQ(health->volumes[0].id, "/");
  EXPECT_EQ(health->volumes[0].kind, "FIXED");
  EXPECT_DOUBLE_EQ(health->volumes[0].freePercent, 33.33);
  EXPECT_DOUBLE_EQ(health->volumes[1].freePercent, 12.5);
  EXPECT_EQ(health->backupConfigured, false);
  EXPECT_EQ(health->backupStatus, "NOT_CONFIGURED");
  EXPECT_FALSE(health->backupLastAttemptAtMs || health->backupLastSuccessAtMs || health->backupLastFailureAtMs ||
               health->backupBytesProcessed || health->backupErrorCode);
  EXPECT_EQ(health->protectionStatus, "UNKNOWN");
}

TEST(Collection, VolumesSkippedOrCounted) {
  FakeSystemFacts facts;
  facts.volumes = {
      VolumeFacts{"/media/usb", "", 100, 10, false},  // removable or network: neither listed nor counted
      VolumeFacts{"/empty", "", 0, 0, true},          // size unreadable
      VolumeFacts{"/odd", "", 10, 11, true},          // free above total
      VolumeFacts{"/data", "", 10, 10, true},
  };
  auto health = collect_device_health(facts, 1);
  ASSERT_TRUE(health);
  ASSERT_EQ(health->volumes.size(), 1u);
  EXPECT_EQ(health->volumes[0].id, "/data");
  EXPECT_DOUBLE_EQ(health->volumes[0].freePercent, 100.0);
  EXPECT_EQ(health->unavailableVolumes, 2u);

  facts.volumes.clear();
  auto none = collect_device_health(facts, 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->volumes.empty());
  EXPECT_EQ(none->unavailableVolumes, 0u);
}

TEST(Collection, MissingFactsEndIt) {
  {
    FakeSystemFacts facts;
    facts.memory_facts.reset();
    EXPECT_EQ(collect_device_health(facts, 1).error(), "Mémoire indisponible.");
  }
  {
    FakeSystemFacts facts;
    facts.version.reset();
    EXPECT_EQ(collect_device_health(facts, 1).error(), "Version " KADREL_SYSTEM_NAME " indisponible.");
  }
  {
    FakeSystemFacts facts;
    facts.fail_volumes = true;
    EXPECT_EQ(collect_device_health(facts, 1).error(), "Liste des volumes indisponible.");
  }
}

TEST(Collection, NameCutToCharactersAndTextsMadeValid) {
  FakeSystemFacts facts;
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "é";
  facts.name = long_name;
  facts.volumes = {VolumeFacts{"/mnt/\xFF", "", 10, 5, true}};
  auto health = collect_device_health(facts, 1);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->deviceName.size(), 200u);  // 100 characters of two bytes
  EXPECT_EQ(health->volumes[0].id, "/mnt/\xEF\xBF\xBD");
}

TEST(Collection, TheNameIsTheComputerNameThenTheHostNameThenTheFixedText) {
  struct Case {
    std::optional<std::string> computer;
    std::optional<std::string> host;
    std::string expected;
  };
  const Case cases[] = {
      {"POSTE", "hote", "POSTE"},
      {std::nullopt, "hote", "hote"},
      {"", "hote", "hote"},
      {std::nullopt, std::nullopt, "Appareil inconnu"},
      {std::nullopt, "", "Appareil inconnu"},
  };
  for (const auto& c : cases) {
    FakeSystemFacts facts;
    facts.name = c.computer;
    facts.host = c.host;
    auto health = collect_device_health(facts, 1);
    ASSERT_TRUE(health) << health.error();
    EXPECT_EQ(health->deviceName, c.expected) << c.computer.value_or("(none)") << " " << c.host.value_or("(none)");
  }
}

TEST(Collection, FreePercentTable) {
  struct Case {
    std::uint64_t free, total;
    double percent;
  };
  const Case cases[] = {{1, 3, 33.33}, {1, 8, 12.5}, {2, 3, 66.67}, {0, 5, 0.0}, {5, 5, 100.0},
                        {1, 200000, 0.0}, {1, 20000, 0.01}, {42'949'672'960, 536'870'912'000, 8.0},
                        {8'589'934'592, 536'870'912'000, 1.6}, {UINT64_MAX / 2, UINT64_MAX, 50.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(free_percent(c.free, c.total), c.percent) << c.free << "/" << c.total;
}

TEST(Collection, PilotReplacement) {
  DeviceHealth health;
  health.volumes = {Volume{"/", "FIXED", 10, 5, 50.0}};
  health.unavailableVolumes = 3;
  DeviceHealth kept = health;
  apply_pilot_replacement(kept, std::string("BACKUP_NOT_CONFIGURED"));
  apply_pilot_replacement(kept, std::string("DEVICE_OFFLINE"));
  apply_pilot_replacement(kept, std::nullopt);
  EXPECT_EQ(kept.volumes.size(), 1u);
  EXPECT_EQ(kept.volumes[0].id, "/");
  EXPECT_EQ(kept.unavailableVolumes, 3u);

  DeviceHealth critical = health;
  apply_pilot_replacement(critical, std::string("STORAGE_CRITICAL"));
  ASSERT_EQ(critical.volumes.size(), 1u);
  EXPECT_EQ(critical.volumes[0].id, "Z:");
  EXPECT_EQ(critical.volumes[0].freeBytes, 8'589'934'592u);
  EXPECT_DOUBLE_EQ(critical.volumes[0].freePercent, 1.6);
  EXPECT_EQ(critical.unavailableVolumes, 0u);
  DeviceHealth warning = health;
  apply_pilot_replacement(warning, std::string("STORAGE_WARNING"));
  EXPECT_DOUBLE_EQ(warning.volumes[0].freePercent, 8.0);
}

}  // namespace
}  // namespace kadrel::health
