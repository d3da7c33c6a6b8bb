#include <gtest/gtest.h>

#include "health/upload.hpp"

namespace kadrel::health {
namespace {

TEST(HealthUpload, BodyKeysInByteOrder) {
  DeviceHealth h;
  h.deviceName = "poste";
  h.windowsVersion = "Linux 6.1.0";
  h.architecture = "x86_64";
  h.volumes = {Volume{"/", "FIXED", 3, 1, 33.33}};
  h.backupConfigured = false;
  Preferences p;
  const Enrollment e{"dev-1", "https://o", "pk"};
  EXPECT_EQ(*health_upload_body(e, h, p, std::string("STORAGE_CRITICAL")),
            R"({"client":{"apiVersion":1,"appVersion":"0.3.0","environment":"recette","healthProtocol":1,)"
            R"("simulation":"STORAGE_CRITICAL"},"deviceId":"dev-1","health":{"architecture":"x86_64",)"
            R"("backupBytesProcessed":null,"backupConfigured":false,"backupErrorCode":null,)"
            R"("backupLastAttemptAtMs":null,"backupLastFailureAtMs":null,"backupLastSuccessAtMs":null,)"
            R"("backupStatus":"NOT_CONFIGURED","collectedAtMs":0,"deviceName":"poste","memoryAvailableBytes":0,)"
            R"("memoryTotalBytes":0,"protectionStatus":"UNKNOWN","schemaVersion":1,"unavailableVolumes":0,)"
            R"("uptimeSeconds":0,"volumes":[{"freeBytes":1,"freePercent":33.33,"id":"/","kind":"FIXED",)"
            R"("totalBytes":3}],"windowsVersion":"Linux 6.1.0"},"intervalSeconds":300,"monitoringEnabled":true})");
  p.healthSharingEnabled = false;
  EXPECT_EQ(*health_upload_body(e, h, p, std::nullopt),
            R"({"client":{"apiVersion":1,"appVersion":"0.3.0","environment":"recette","healthProtocol":1,)"
            R"("simulation":null},"deviceId":"dev-1","health":null,"intervalSeconds":300,"monitoringEnabled":false})");
}

TEST(HealthUpload, RefusedStatusSentencesFromTheFixedTable) {
  EXPECT_EQ(refused_status_sentence(503), "Supervision refusée par Tuvik (503 Service Unavailable).");
  EXPECT_EQ(refused_status_sentence(599), "Supervision refusée par Tuvik (599 <unknown status code>).");
  EXPECT_EQ(refused_status_sentence(426),
            "Cette version de Kadrel est trop ancienne pour ce serveur. Installez la version compatible.");
}

TEST(HealthUpload, ReplyContract) {
  const std::string base = R"({"ok":true,"schemaVersion":1,"apiVersion":1,"healthProtocol":1,"environment":"recette")";
  struct Case {
    std::string text;
    std::optional<std::string> sentence;
  };
  const Case cases[] = {
      {base + "}", std::nullopt},
      {"", "Réponse santé invalide."},
      {"{", "Réponse santé invalide."},
      {"[1]", "Contrat santé incompatible."},
      {R"({"ok":true,"schemaVersion":1.0,"apiVersion":1,"healthProtocol":1,"environment":"recette"})",
       "Contrat santé incompatible."},
      {R"({"ok":"true","schemaVersion":1,"apiVersion":1,"healthProtocol":1,"environment":"recette"})",
       "Contrat santé incompatible."},
      {R"({"ok":true,"schemaVersion":1,"apiVersion":1,"healthProtocol":1,"environment":"production"})",
       "Contrat santé incompatible."},
      {R"({"ok":true,"schemaVersion":1,"apiVersion":1,"environment":"recette"})", "Contrat santé incompatible."},
      {base + "," + R"("pad":")" + std::string(32'768 - base.size() - 10, 'x') + R"("})", std::nullopt},
      {base + "," + R"("pad":")" + std::string(32'769 - base.size() - 10, 'x') + R"("})", "Réponse santé trop volumineuse."},
  };
  for (const auto& c : cases) {
    auto outcome = read_health_reply(c.text);
    EXPECT_EQ(outcome ? std::nullopt : std::optional<std::string>(outcome.error()), c.sentence) << c.text.substr(0, 80);
  }
  auto accepted = read_health_reply(base + "}");
  EXPECT_EQ(accepted->cooldownSeconds, 86'400u);
  EXPECT_TRUE(accepted->alerts && accepted->alerts->empty());
}

TEST(HealthUpload, CooldownAndAlerts) {
  const std::pair<const char*, std::uint64_t> cooldowns[] = {
      {"59", 86'400}, {"60", 60}, {"604800", 604'800}, {"604801", 86'400}, {"3600.5", 86'400}, {"-5", 86'400}};
  for (const auto& [value, expected] : cooldowns) {
    auto reply = Json::parse(std::string(R"({"policy":{"notificationCooldownSeconds":)") + value + "}}");
    EXPECT_EQ(notice_cooldown(reply), expected) << value;
  }
  EXPECT_EQ(notice_cooldown(Json::parse(R"({"policy":[]})")), 86'400u);
  auto list = [](int count, bool one_bad) {
    Json reply = Json::object();
    reply["alerts"] = Json::array();
    for (int i = 0; i < count; ++i) {
      Json a = {{"id", std::to_string(i)}, {"type", "STORAGE_WARNING"}, {"severity", "WARNING"}};
      if (one_bad && i == 0) a.erase("severity");
      reply["alerts"].push_back(a);
    }
    return reply;
  };
  EXPECT_EQ(reply_alerts(list(200, false))->size(), 200u);
  EXPECT_FALSE(reply_alerts(list(201, false)));
  EXPECT_TRUE(reply_alerts(list(3, true))->empty());
  EXPECT_TRUE(reply_alerts(Json::parse(R"({"alerts":null})"))->empty());
}

}  // namespace
}  // namespace kadrel::health
