#include "health/upload.hpp"

#include <array>
#include <cmath>
#include <utility>

#include "build_info/build_info.hpp"
#include "health/texts.hpp"

namespace kadrel::health {
namespace {

// Members of nlohmann::json (not ordered_json) stay sorted by the bytes of their keys.
using SortedJson = nlohmann::json;

template <class T>
SortedJson or_null(const std::optional<T>& value) {
  return value ? SortedJson(*value) : SortedJson(nullptr);
}

SortedJson sorted_health(const DeviceHealth& h) {
  SortedJson out = SortedJson::object();
  out["architecture"] = h.architecture;
  out["backupBytesProcessed"] = or_null(h.backupBytesProcessed);
  out["backupConfigured"] = or_null(h.backupConfigured);
  out["backupErrorCode"] = or_null(h.backupErrorCode);
  out["backupLastAttemptAtMs"] = or_null(h.backupLastAttemptAtMs);
  out["backupLastFailureAtMs"] = or_null(h.backupLastFailureAtMs);
  out["backupLastSuccessAtMs"] = or_null(h.backupLastSuccessAtMs);
  out["backupStatus"] = h.backupStatus;
  out["collectedAtMs"] = h.collectedAtMs;
  out["deviceName"] = h.deviceName;
  out["memoryAvailableBytes"] = h.memoryAvailableBytes;
  out["memoryTotalBytes"] = h.memoryTotalBytes;
  out["protectionStatus"] = h.protectionStatus;
  out["schemaVersion"] = h.schemaVersion;
  out["unavailableVolumes"] = h.unavailableVolumes;
  out["uptimeSeconds"] = h.uptimeSeconds;
  SortedJson volumes = SortedJson::array();
  for (const auto& v : h.volumes) {
    SortedJson volume = SortedJson::object();
    volume["freeBytes"] = v.freeBytes;
    volume["freePercent"] = std::isfinite(v.freePercent) ? SortedJson(v.freePercent) : SortedJson(nullptr);
    volume["id"] = v.id;
    volume["kind"] = v.kind;
    volume["totalBytes"] = v.totalBytes;
    volumes.push_back(std::move(volume));
  }
  out["volumes"] = std::move(volumes);
  out["windowsVersion"] = h.windowsVersion;
  return out;
}

bool is_integer_one(const Json& value) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() == 1;
}

constexpr std::array<std::pair<unsigned, std::string_view>, 62> kReasonPhrases{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
    {0, ""},
}};

}  // namespace

Json health_upload_json(const Enrollment& enrollment, const DeviceHealth& health,
                        const Preferences& preferences, const std::optional<std::string>& simulation) {
  SortedJson client = SortedJson::object();
  client["apiVersion"] = build_info::kApiVersion;
  client["appVersion"] = build_info::kVersion;
  client["environment"] = build_info::kEnvironment;
  client["healthProtocol"] = build_info::kHealthProtocol;
  client["simulation"] = or_null(simulation);
  SortedJson body = SortedJson::object();
  body["client"] = std::move(client);
  body["deviceId"] = enrollment.deviceId;
  body["health"] = preferences.healthSharingEnabled ? sorted_health(health) : SortedJson(nullptr);
  body["intervalSeconds"] = preferences.collectionIntervalSeconds;
  body["monitoringEnabled"] = preferences.healthSharingEnabled;
  // Parsing the sorted text back into an ordered value keeps the byte order of the keys.
  return Json::parse(body.dump(-1, ' ', false, SortedJson::error_handler_t::replace));
}

Result<std::string> health_upload_body(const Enrollment& enrollment, const DeviceHealth& health,
                                       const Preferences& preferences,
                                       const std::optional<std::string>& simulation) {
  try {
    auto text = dump_json(health_upload_json(enrollment, health, preferences, simulation));
    if (!text) return fail(texts::kCollectionInvalid);
    return *text;
  } catch (const std::exception&) {
    return fail(texts::kCollectionInvalid);
  }
}

std::string_view reason_phrase(unsigned status) {
  for (const auto& [code, phrase] : kReasonPhrases) {
    if (code == status && code != 0) return phrase;
  }
  return "<unknown status code>";
}

std::string refused_status_sentence(unsigned status) {
  if (status == 426) return texts::kHealthTooOld;
  std::string text(texts::kHealthRefusedPrefix);
  text.append(std::to_string(status)).append(" ").append(reason_phrase(status)).append(").");
  return text;
}

std::uint64_t notice_cooldown(const Json& reply) {
  auto policy = reply.find("policy");
  if (policy == reply.end() || !policy->is_object()) return kDefaultNoticeCooldown;
  auto seconds = policy->find("notificationCooldownSeconds");
  if (seconds == policy->end() || !seconds->is_number_unsigned()) return kDefaultNoticeCooldown;
  const auto value = seconds->get<std::uint64_t>();
  if (value < 60 || value > 604'800) return kDefaultNoticeCooldown;
  return value;
}

std::optional<std::vector<Alert>> reply_alerts(const Json& reply) {
  std::vector<Alert> alerts;
  auto found = reply.find("alerts");
  if (found == reply.end() || !found->is_array()) return alerts;
  for (const auto& element : *found) {
    auto alert = read_alert(element);
    if (!alert) return std::vector<Alert>();  // one bad alert empties the whole list
    alerts.push_back(std::move(*alert));
  }
  if (alerts.size() > kMaxAlerts) return std::nullopt;
  return alerts;
}

UploadOutcome read_health_reply(std::string_view body) {
  if (body.size() > kHealthReplyLimit) return fail(texts::kHealthReplyTooLarge);
  auto reply = parse_json_noting_repeats(body);
  if (!reply) return fail(texts::kHealthReplyInvalid);
  if (!reply->is_object()) return fail(texts::kHealthContract);
  auto member = [&reply](std::string_view key) -> const Json* {
    auto found = reply->find(std::string(key));
    return found == reply->end() ? nullptr : &*found;
  };
  const Json* ok_member = member("ok");
  const Json* schema = member("schemaVersion");
  const Json* api = member("apiVersion");
  const Json* protocol = member("healthProtocol");
  const Json* environment = member("environment");
  if (ok_member == nullptr || !ok_member->is_boolean() || !ok_member->get<bool>() || schema == nullptr ||
      !is_integer_one(*schema) || api == nullptr || !is_integer_one(*api) || protocol == nullptr ||
      !is_integer_one(*protocol) || environment == nullptr || !environment->is_string() ||
      environment->get_ref<const std::string&>() != build_info::kEnvironment) {
    return fail(texts::kHealthContract);
  }
  UploadAccepted accepted;
  accepted.alerts = reply_alerts(*reply);
  accepted.cooldownSeconds = notice_cooldown(*reply);
  return accepted;
}

}  // namespace kadrel::health
