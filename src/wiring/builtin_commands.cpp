#include "wiring/builtin_commands.hpp"

#include <algorithm>

#include "auth/backend.hpp"
#include "base/system_name.hpp"
#include "build_info/build_info.hpp"
#include "health/services.hpp"
#include "app/app.hpp"
#include "wiring/texts.hpp"

namespace kadrel {
namespace {


bool portal_byte_allowed(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == '_';
}

}  // namespace

bool is_portal_path(std::string_view path) {
  if (path.size() > texts::kPortalPathLimit) return false;
  if (path != "/" && path != "/mon-tuvik" && !path.starts_with("/mon-tuvik/")) return false;
  return std::all_of(path.begin(), path.end(),
                     [](char c) { return portal_byte_allowed(static_cast<unsigned char>(c)); });
}

Reply kadrel_build_info(App& app) {
  auto origin = auth::configured_origin(app);
  if (!origin) return fail(origin.error());
  Json info = Json::object();
  info["appVersion"] = std::string(build_info::kVersion);
  info["environment"] = std::string(build_info::kEnvironment);
  info["label"] = std::string(build_info::kLabel);
  info["serverOrigin"] = *origin;
  info["healthProtocol"] = build_info::kHealthProtocol;
  info["apiVersion"] = build_info::kApiVersion;
  info["simulatorAvailable"] = build_info::kSimulatorAvailable;
  info["systemName"] = std::string(kSystemName);  // what the page's texts call the system
  return info;
}

Reply kadrel_open_portal(App& app, const std::string& path) {
  if (!is_portal_path(path)) return fail(std::string(texts::kPortalRefused));
  auto origin = auth::configured_origin(app);
  if (!origin) return fail(origin.error());
  const std::string url = *origin + path;
  if (app.platform.opener == nullptr || !app.platform.opener->open_url(url)) {
    return fail(std::string(texts::kPortalNotOpened));
  }
  return Json(nullptr);
}

Reply kadrel_computer_info(App& app) {
  platform::SystemFacts* facts = app.platform.facts;
  if (facts == nullptr) return fail(std::string(texts::kMemoryUnavailable));
  const std::string root = facts->system_volume();
  auto memory = facts->memory();
  if (!memory) return fail(std::string(texts::kMemoryUnavailable));
  auto volume = facts->volume(root);
  if (!volume) return fail(std::string(texts::kStorageUnavailable));
  auto name = facts->computer_name();
  Json info = Json::object();
  info["name"] = name && !name->empty() ? *name : std::string(texts::kComputerFallbackName);
  info["os"] = facts->os_name();
  info["architecture"] = facts->architecture();
  info["logicalProcessors"] = std::max<std::uint32_t>(1, facts->logical_processors());
  info["memoryTotal"] = memory->total;
  info["memoryAvailable"] = memory->available;
  info["diskTotal"] = volume->total;
  info["diskAvailable"] = volume->free;
  info["disk"] = root;
  return info;
}

Reply kadrel_health_snapshot(App& app) { return health::health_snapshot_reply(app); }

Reply kadrel_notifications(App& app) { return health::notifications_reply(app); }

Reply kadrel_test_notification(App& app) {
  health::post_test_notification(app);
  return Json(nullptr);
}

Reply kadrel_quit(App& app) {
  app.hooks.stop_remote_activity();
  if (app.platform.shell != nullptr) app.platform.shell->exit(0);
  return Json(nullptr);
}

}  // namespace kadrel
