#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "app/health_records.hpp"

namespace kadrel::health {
namespace {

DeviceHealth sample_health() {
  DeviceHealth h;
  h.deviceName = "poste";
  h.windowsVersion = "Linux 6.1.0";
  h.architecture = "x86_64";
  h.uptimeSeconds = 3600;
  h.memoryTotalBytes = 17179869184;
  h.memoryAvailableBytes = 8589934592;
  h.collectedAtMs = 1700000000000;
  h.volumes = {Volume{"/", "FIXED", 3, 1, 33.33}, Volume{"/home", "FIXED", 8, 1, 12.5}};
  h.backupConfigured = false;
  return h;
}

constexpr const char* kSampleJson =
    R"({"schemaVersion":1,"deviceName":"poste","windowsVersion":"Linux 6.1.0","architecture":"x86_64",)"
    R"("uptimeSeconds":3600,"memoryTotalBytes":17179869184,"memoryAvailableBytes":8589934592,)"
    R"("collectedAtMs":1700000000000,"volumes":[{"id":"/","kind":"FIXED","totalBytes":3,"freeBytes":1,)"
    R"("freePercent":33.33},{"id":"/home","kind":"FIXED","totalBytes":8,"freeBytes":1,"freePercent":12.5}],)"
    R"("unavailableVolumes":0,"backupConfigured":false,"backupStatus":"NOT_CONFIGURED",)"
    R"("backupLastAttemptAtMs":null,"backupLastSuccessAtMs":null,"backupLastFailureAtMs":null,)"
    R"("backupBytesProcessed":null,"backupErrorCode":null,"protectionStatus":"UNKNOWN"})";

std::string replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(HealthRecords, SnapshotBeforeAnythingAndWithTray) {
  HealthStatus status;
  EXPECT_EQ(health_snapshot_json(status).dump(),
            R"({"simulation":null,"health":null,"deviceId":null,"connected":false,"lastSentAtMs":null,)"
            R"("nextRetryAtMs":null,"error":null,"trayAvailable":false,"notificationError":null,"alerts":[]})");
  status.trayAvailable = true;
  status.alerts = {Alert{"a1", "STORAGE_WARNING", std::nullopt, "WARNING"}};
  const std::string text = health_snapshot_json(status).dump();
  EXPECT_NE(text.find(R"("trayAvailable":true)"), std::string::npos);
  EXPECT_NE(text.find(R"("alerts":[{"id":"a1","type":"STORAGE_WARNING","volumeId":null,"severity":"WARNING"}])"),
            std::string::npos);
}

TEST(HealthRecords, WrittenInDeclarationOrderAndReadBack) {
  std::string out;
  write_device_health_json(sample_health(), out);
  EXPECT_EQ(out, kSampleJson);
  auto read = read_device_health(out);
  ASSERT_TRUE(read) << read.error();
  std::string again;
  write_device_health_json(*read, again);
  EXPECT_EQ(again, out);

  DeviceHealth odd = sample_health();
  odd.backupConfigured.reset();
  odd.volumes = {Volume{"Z:", "FIXED", 536870912000, 42949672960, 8.0},
                 Volume{"Y:", "FIXED", 1, 1, std::numeric_limits<double>::quiet_NaN()}};
  std::string written;
  write_device_health_json(odd, written);
  EXPECT_NE(written.find(R"("backupConfigured":null)"), std::string::npos);
  EXPECT_NE(written.find(R"("freePercent":8.0})"), std::string::npos);
  EXPECT_NE(written.find(R"("freePercent":null})"), std::string::npos);
  EXPECT_FALSE(read_device_health(written)) << "a null freePercent is refused when read back";
}

TEST(HealthRecords, ReaderTable) {
  const std::string base = kSampleJson;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::string array_form =
      R"([1,"poste","Linux 6.1.0","x86_64",3600,17179869184,8589934592,1700000000000,)"
      R"([["/","FIXED",3,1,33.33]],0,false,"NOT_CONFIGURED",null,null,null,null,null,"UNKNOWN"])";
  const Case cases[] = {
      {"object", base, true},
      {"white space around", "  \n" + base + "\t ", true},
      {"nullable keys left out",
       replace(replace(base, R"(,"backupConfigured":false)", ""), R"("backupLastAttemptAtMs":null,)", ""), true},
      {"array form", array_form, true},
      {"array of 17 values", replace(array_form, R"(,"UNKNOWN"])", "]"), false},
      {"array of 19 values", replace(array_form, R"("UNKNOWN"])", R"("UNKNOWN",1])"), false},
      {"volume as array of 6", replace(array_form, "33.33]", "33.33,1]"), false},
      {"key outside the record", replace(base, R"({"schemaVersion")", R"({"extra":1,"schemaVersion")"), false},
      {"key given twice", replace(base, R"({"schemaVersion":1)", R"({"schemaVersion":1,"schemaVersion":1)"), false},
      {"volume with a sixth key", replace(base, R"("freePercent":12.5})", R"("freePercent":12.5,"x":1})"), false},
      {"volume missing a key", replace(base, R"("kind":"FIXED","totalBytes":8,)", R"("totalBytes":8,)"), false},
      {"required key missing", replace(base, R"("backupStatus":"NOT_CONFIGURED",)", ""), false},
      {"negative number", replace(base, R"("uptimeSeconds":3600)", R"("uptimeSeconds":-1)"), false},
      {"fraction", replace(base, R"("uptimeSeconds":3600)", R"("uptimeSeconds":3600.5)"), false},
      {"exponent", replace(base, R"("uptimeSeconds":3600)", R"("uptimeSeconds":36e2)"), false},
      {"integral float", replace(base, R"("uptimeSeconds":3600)", R"("uptimeSeconds":3600.0)"), false},
      {"u32 overflow", replace(base, R"("unavailableVolumes":0)", R"("unavailableVolumes":4294967296)"), false},
      {"u32 largest", replace(base, R"("unavailableVolumes":0)", R"("unavailableVolumes":4294967295)"), true},
      {"u64 overflow", replace(base, R"("uptimeSeconds":3600)", R"("uptimeSeconds":18446744073709551616)"), false},
      {"text of another type", replace(base, R"("deviceName":"poste")", R"("deviceName":7)"), false},
      {"nullable of another type", replace(base, R"("backupErrorCode":null)", R"("backupErrorCode":5)"), false},
      {"freePercent integer", replace(base, R"("freePercent":12.5)", R"("freePercent":12)"), true},
      {"something after the value", base + "x", false},
      {"two values", base + base, false},
      {"not an object", "7", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_device_health(c.text).has_value(), c.accepted) << c.name;
  }
  auto left_out = read_device_health(cases[2].text);
  ASSERT_TRUE(left_out);
  EXPECT_FALSE(left_out->backupConfigured.has_value());
  EXPECT_FALSE(left_out->backupLastAttemptAtMs.has_value());
}

TEST(HealthRecords, AlertReadingAndWriting) {
  EXPECT_EQ(alert_json(Alert{"a", "STORAGE_WARNING", std::nullopt, "WARNING"}).dump(),
            R"({"id":"a","type":"STORAGE_WARNING","volumeId":null,"severity":"WARNING"})");
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"id":"a","type":"T","severity":"CRITICAL"})", true},
      {R"({"id":"a","type":"T","volumeId":null,"severity":"CRITICAL"})", true},
      {R"({"id":"a","type":"T","volumeId":"/","severity":"CRITICAL","extra":[1]})", true},
      {R"(["a","T","/","CRITICAL"])", true},
      {R"(["a","T","/"])", false},
      {R"({"id":"a","type":"T"})", false},
      {R"({"id":1,"type":"T","severity":"CRITICAL"})", false},
      {R"({"id":"a","type":"T","volumeId":3,"severity":"CRITICAL"})", false},
      {R"({"id":"a","id":"b","type":"T","severity":"CRITICAL"})", false},
      {R"({"id":"a","type":"T","severity":"CRITICAL","extra":1,"extra":2})", false},
      {R"("a")", false},
  };
  for (const auto& c : cases) {
    auto value = parse_json_noting_repeats(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(read_alert(*value).has_value(), c.accepted) << c.text;
  }
}

constexpr const char* kDefaultPreferences =
    R"({"version":1,"autostart":true,"assistanceNotifications":true,"healthNotifications":true,)"
    R"("updateNotifications":true,"informationNotifications":true,"automaticUpdates":true,)"
    R"("healthSharingEnabled":true,"notificationsEnabled":true,"collectionIntervalSeconds":300,)"
    R"("backupReminderSnoozedUntilMs":0})";

TEST(PreferencesRecord, WrittenAsObjectReadInBothForms) {
  EXPECT_EQ(write_preferences_json(Preferences{}), kDefaultPreferences);
  const std::string base = kDefaultPreferences;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"defaults", base, true},
      {"optional switch left out", replace(base, R"("assistanceNotifications":true,)", ""), true},
      {"automaticUpdates left out", replace(base, R"("automaticUpdates":true,)", ""), true},
      {"required switch left out", replace(base, R"("notificationsEnabled":true,)", ""), false},
      {"autostart left out", replace(base, R"("autostart":true,)", ""), false},
      {"extra key", replace(base, R"({"version":1)", R"({"version":1,"theme":"x")"), false},
      {"key given twice", replace(base, R"({"version":1)", R"({"version":1,"version":1)"), false},
      {"interval -1", replace(base, R"("collectionIntervalSeconds":300)", R"("collectionIntervalSeconds":-1)"), false},
      {"interval 300.5", replace(base, R"("collectionIntervalSeconds":300)", R"("collectionIntervalSeconds":300.5)"), false},
      {"interval null", replace(base, R"("collectionIntervalSeconds":300)", R"("collectionIntervalSeconds":null)"), false},
      {"optional switch null", replace(base, R"("healthNotifications":true)", R"("healthNotifications":null)"), false},
      {"switch as number", replace(base, R"("autostart":true)", R"("autostart":1)"), false},
      {"version over 32 bits", replace(base, R"("version":1)", R"("version":4294967297)"), false},
      {"array of eleven", "[1,false,true,false,true,true,false,true,true,600,5]", true},
      {"array of ten", "[1,false,true,false,true,true,false,true,true,600]", false},
      {"array with null", "[1,false,true,null,true,true,false,true,true,600,5]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_preferences_text(c.text).has_value(), c.accepted) << c.name;
  }
  auto from_array = read_preferences_text("[1,false,true,false,true,true,false,true,true,600,5]");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(write_preferences_json(*from_array),
            R"({"version":1,"autostart":false,"assistanceNotifications":true,"healthNotifications":false,)"
            R"("updateNotifications":true,"informationNotifications":true,"automaticUpdates":false,)"
            R"("healthSharingEnabled":true,"notificationsEnabled":true,"collectionIntervalSeconds":600,)"
            R"("backupReminderSnoozedUntilMs":5})");
  auto optional_out = read_preferences_text(cases[1].text);
  ASSERT_TRUE(optional_out);
  EXPECT_TRUE(optional_out->assistanceNotifications);
}

TEST(NoticeRecords, CentreFileForms) {
  Center center;
  center.entries.push_back(Notice{"n1", "Titre", "", std::nullopt, std::nullopt, false, "Accueil", 5, true});
  center.cooldowns = {{"b", 2}, {"a", 1}, {"backend:x", 3}};
  EXPECT_EQ(center_json(center).dump(),
            R"({"entries":[{"id":"n1","title":"Titre","message":"","backendId":null,"ownerUserId":null,)"
            R"("readSynced":false,"section":"Accueil","createdAtMs":5,"read":true}],)"
            R"("cooldowns":{"a":1,"b":2,"backend:x":3}})");

  const std::string notice = R"({"id":"n","title":"T","section":"Accueil","createdAtMs":1,"read":false})";
  const std::string good = R"({"id":"g","title":"G","section":"Accueil","createdAtMs":2,"read":true})";
  auto with_good = [&good](const std::string& odd) {
    return R"({"entries":[)" + odd + "," + good + R"(],"cooldowns":{"k":1}})";
  };
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    std::size_t notices = 0;  // kept when accepted
    std::size_t cooldowns = 0;
  };
  const Case cases[] = {
      {"short notice", R"({"entries":[)" + notice + R"(],"cooldowns":{}})", true, 1},
      {"third outer key", R"({"entries":[],"cooldowns":{},"other":{"x":[1]}})", true},
      {"third key repeated", R"({"entries":[],"cooldowns":{},"o":1,"o":2})", true},
      {"array form", R"([[["n","T","","b","u",true,"Accueil",1,true]],{"k":1}])", true, 1, 1},
      {"cooldown name twice", R"({"entries":[],"cooldowns":{"k":1,"k":9}})", true, 0, 1},
      {"entries twice", R"({"entries":[],"entries":[],"cooldowns":{}})", false},
      {"cooldowns twice", R"({"entries":[],"cooldowns":{},"cooldowns":{}})", false},
      {"missing cooldowns", R"({"entries":[]})", false},
      {"entries not an array", R"({"entries":{},"cooldowns":{}})", false},
      {"garbage after", R"({"entries":[],"cooldowns":{}} x)", false},
      {"white space around", " {\"entries\":[],\"cooldowns\":{}}\n", true},
      // One odd notice or cooldown is left out alone; the rest of the file is read.
      {"negative cooldown", R"({"entries":[],"cooldowns":{"k":-1,"j":2,"f":0.5,"t":"3"}})", true, 0, 1},
      {"notice with extra key",
       with_good(R"({"id":"n","title":"T","section":"Accueil","createdAtMs":1,"read":false,"x":1})"), true, 1, 1},
      {"notice key twice",
       with_good(R"({"id":"n","id":"m","title":"T","section":"Accueil","createdAtMs":1,"read":false})"), true, 1, 1},
      {"notice id number", with_good(R"({"id":1,"title":"T","section":"Accueil","createdAtMs":1,"read":false})"),
       true, 1, 1},
      {"notice without read", with_good(R"({"id":"n","title":"T","section":"Accueil","createdAtMs":1})"), true, 1, 1},
      {"notice of eight values", with_good(R"(["n","T","",null,null,false,"Accueil",1])"), true, 1, 1},
      {"notice not a record", with_good("7"), true, 1, 1},
  };
  for (const auto& c : cases) {
    auto read = read_center(c.text);
    ASSERT_EQ(read.has_value(), c.accepted) << c.name;
    if (!read) continue;
    EXPECT_EQ(read->entries.size(), c.notices) << c.name;
    EXPECT_EQ(read->cooldowns.size(), c.cooldowns) << c.name;
    if (c.notices == 1 && std::string_view(c.name).starts_with("notice")) {
      EXPECT_EQ(read->entries[0].id, "g") << c.name;
    }
  }
  auto short_notice = read_center(cases[0].text);
  ASSERT_TRUE(short_notice);
  EXPECT_EQ(short_notice->entries[0].message, "");
  EXPECT_FALSE(short_notice->entries[0].backendId);
  EXPECT_FALSE(short_notice->entries[0].readSynced);
  auto later = read_center(cases[4].text);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->cooldowns.at("k"), 9u);
  EXPECT_EQ(read_center(cases[11].text)->cooldowns.at("j"), 2u);
}

TEST(TextRepair, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(make_valid_utf8("poste-\xC3\xA9"), "poste-\xC3\xA9");
  EXPECT_EQ(make_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(make_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(make_valid_utf8("\xC3"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kadrel::health
