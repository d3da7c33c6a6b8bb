#include "engine/device_record.hpp"

#include <cctype>
#include <system_error>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "build_info/build_info.hpp"
#include "engine/texts.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::engine {
namespace {

struct Capability {
  std::string_view key;
  bool requiresConsent;
};
constexpr Capability kCapabilities[] = {
    {"SCREEN_VIEW", true},  {"POINTER_GUIDANCE", true}, {"ANNOTATIONS", true},
    {"MOUSE_CONTROL", true}, {"KEYBOARD_CONTROL", true}, {"CLIPBOARD", true},
    {"FILE_TRANSFER", true}, {"RESTART", true},          {"UNATTENDED", false},
};

Result<std::string> new_device_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fill_random(bytes)) return fail(std::string(texts::kRandomUnavailable));
  std::string id = format_uuid_v4(bytes, false);
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return "TR-" + id;
}

}  // namespace

std::string device_name(App& app) {
  if (app.platform.facts != nullptr) {
    // The computer's name, else the host name.
    for (auto name : {app.platform.facts->computer_name(), app.platform.facts->host_name()}) {
      if (name && !name->empty() && is_valid_utf8(*name)) return *name;
    }
  }
  return std::string(texts::kUnknownDevice);
}

Result<std::string> local_device_id(App& app) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return fail(folder.error());
  const fs::path path = *folder / texts::kDeviceIdFile;
  std::error_code error;
  const auto status = fs::status(path, error);
  if (!error && status.type() != fs::file_type::not_found) {
    auto bytes = read_file_capped(path, 1 << 20);
    if (!bytes) return fail(texts::kDeviceIdUnreadable, bytes.error().cause);
    const std::string_view text = as_text(*bytes);
    if (!is_valid_utf8(text)) return fail(texts::kDeviceIdUnreadable, "stream did not contain valid UTF-8");
    if (auto trimmed = trim(text); !trimmed.empty()) return std::string(trimmed);
  }
  auto id = new_device_id();
  if (!id) return fail(texts::kDeviceIdUnsaved, id.error());
  if (auto written = write_file_atomic(path, as_bytes(*id), 0600); !written) {
    return fail(texts::kDeviceIdUnsaved, written.error());
  }
  return id;
}

Result<Json> device_identity_record(App& app) {
  auto id = local_device_id(app);
  if (!id) return fail(id.error());
  std::string os_version(texts::kOsFallback);
  if (app.platform.facts != nullptr) {
    if (auto version = app.platform.facts->os_version(); version && !trim(*version).empty()) {
      os_version = std::string(trim(*version));
    }
  }
  std::string role;
  {
    auto held = app.capture.role.lock();
    if (!held) return fail(std::string(texts::kRoleUnavailable));
    role = **held;
  }
  Json record = Json::object();
  record["deviceId"] = *id;
  record["deviceName"] = device_name(app);
  record["os"] = std::string(texts::kOs);
  record["osVersion"] = os_version;
  record["architecture"] = std::string(texts::kArchitecture);
  record["appVersion"] = std::string(build_info::kVersion);
  record["role"] = role;
  Json capabilities = Json::array();
  for (const auto& capability : kCapabilities) {
    Json entry = Json::object();
    entry["key"] = std::string(capability.key);
    entry["implemented"] = false;
    entry["requiresConsent"] = capability.requiresConsent;
    entry["enabled"] = false;
    entry["authorized"] = false;
    capabilities.push_back(std::move(entry));
  }
  record["capabilities"] = std::move(capabilities);
  return record;
}

}  // namespace kadrel::engine
