// The fake back end of the end-to-end runs and the demo, as its own program: the desktop and
// agent APIs, the release channel (nothing offered), the health upload, and one scripted
// assistance session.
//
//   kadrel-e2e-backend --port 18443 --ca-out FILE [--script auto|manual] [--monitor-id ID]
//                      [--release-key SECRET_KEY_FILE --installer-record FILE]
//
// Prints the origin once ready and copies its CA to FILE (the test build trusts that file only).
// Ends on SIGINT or SIGTERM.
//
// "manual" (the tests): the session moves when asked, through control routes on the same server:
//   POST /e2e/session/open | /e2e/session/consent | /e2e/session/expire
//   POST /e2e/session/guide?monitor=ID             (a guide on that screen: one frame, made for
//                                                   the next heartbeat of the active session and
//                                                   never renewed, as a back end sends a first
//                                                   frame; each call sends one more)
// The consent may also come from the page (the account's remote resource, action "accept").
// ID is the program's display id of the screen to draw on; --monitor-id gives it up front.
//   GET  /e2e/requests?path=/api/agent/heartbeat   -> [{"method","path","headers","body"}...]
//   GET  /e2e/stage                                -> {"stage":"NONE"|...}
//   POST /e2e/health/news    (an alert in the next health reply, a back-end notification listed)
//   GET  /e2e/health                               -> {"uploads":N,"rejections":[...],"reads":[ids]}
// "auto" (the demo): once a device is enrolled the session waits for consent; the consent
// given, it becomes active with a guide frame, and it expires 90 s later.
//
// With --release-key SECRET_KEY_FILE (the build's test key pair, its ".pub" beside it) and
// --installer-record FILE, the channel can offer a signed release newer than the program:
//   POST /e2e/update/publish                       -> {"version","installer"}
// (published at start in "auto"). Its installer is a small shell script that writes the folder
// it runs from (its mode) and its arguments, one a line, to FILE.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_info/build_info.hpp"
#include "build_info/compatibility.hpp"
#include "context/config.hpp"
#include "support/fake_backend/agent_routes.hpp"
#include "support/fake_backend/desktop_routes.hpp"
#include "support/fake_backend/fake_backend.hpp"
#include "support/fake_backend/health_routes.hpp"
#include "support/fake_backend/update_routes.hpp"

namespace {

using namespace kadrel::testing;
using OJson = nlohmann::ordered_json;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The guide: a pointer in the middle of the chosen screen. The program draws a frame only for
// the next five seconds. In "auto" (the demo) the frame is made afresh, with a new sequence,
// every half second while a guide is granted (see refresh_guide); in "manual" (the tests) one
// frame is made as the first heartbeat of the active session is answered, and never renewed
// (see publish_guide_once): the program must draw it within its life.
struct Guide {
  std::mutex mutex;
  std::string monitor_id;  // "display-" and the screen's digest, as the program computes it
  std::string grant_id;    // empty: no guide granted
  int sequence = 0;
  bool renewed = true;     // "auto": kept fresh; "manual": each frame sent once (set before the threads start)
  bool pending = false;    // "manual": a frame asked for, not sent yet
};
Guide g_guide;

OJson guide_frame(const std::string& session, const std::string& grant, const std::string& monitor, int sequence) {
  return OJson{{"sessionId", session},
               {"grantId", grant},
               {"monitorId", monitor},
               {"mode", "GUIDE"},
               {"consentRecorded", true},
               {"sequence", sequence},
               {"expiresAtMs", now_ms() + 4'500},
               {"items", OJson::array({OJson{{"id", "p"}, {"kind", "POINTER"}, {"x", 0.5}, {"y", 0.5}}})}};
}

void grant_guide(std::string grant) {
  std::lock_guard<std::mutex> held(g_guide.mutex);
  g_guide.grant_id = std::move(grant);
}

// Called as a heartbeat is answered, with the agent's lock held.
// The guide's lock is taken inside the agent's here, so refresh_guide ("auto" only) never
// reaches this far.
void publish_guide_once(AgentBackend& agent) {
  if (g_guide.renewed) return;
  std::lock_guard<std::mutex> held(g_guide.mutex);
  if (!g_guide.pending || g_guide.grant_id.empty() || agent.current != AgentBackend::Stage::Active) return;
  g_guide.pending = false;
  agent.grant_id = g_guide.grant_id;
  agent.frame = guide_frame(agent.session_id, g_guide.grant_id, g_guide.monitor_id, ++g_guide.sequence);
}

void refresh_guide(const std::shared_ptr<AgentBackend>& agent) {
  while (g_stop == 0) {
    {
      std::lock_guard<std::mutex> held(g_guide.mutex);
      if (g_guide.renewed && !g_guide.grant_id.empty() && agent->stage() == AgentBackend::Stage::Active) {
        agent->grant_guidance(guide_frame(agent->session_id, g_guide.grant_id, g_guide.monitor_id, ++g_guide.sequence),
                              g_guide.grant_id);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

const char* stage_name(AgentBackend::Stage stage) {
  switch (stage) {
    case AgentBackend::Stage::None: return "NONE";
    case AgentBackend::Stage::WaitingConsent: return "WAITING_CONSENT";
    case AgentBackend::Stage::Authorized: return "AUTHORIZED";
    case AgentBackend::Stage::Active: return "ACTIVE";
    case AgentBackend::Stage::Expired: return "EXPIRED";
  }
  return "NONE";
}

std::string query_value(const std::string& query, const std::string& name) {
  const std::string key = name + "=";
  if (!query.starts_with(key)) return {};
  return query.substr(key.size());
}

void install_control(FakeBackend& server, const std::shared_ptr<AgentBackend>& agent) {
  server.route("POST", "/e2e/session/open", [agent](const RecordedRequest&) {
    agent->open_session("sess-e2e");
    return Reply::json(200, "{}");
  });
  server.route("POST", "/e2e/session/consent", [agent](const RecordedRequest&) {
    agent->give_consent();
    return Reply::json(200, "{}");
  });
  server.route("POST", "/e2e/session/guide", [](const RecordedRequest& request) {
    const std::string monitor = query_value(request.query, "monitor");
    {
      std::lock_guard<std::mutex> held(g_guide.mutex);
      if (!monitor.empty()) g_guide.monitor_id = monitor;
      g_guide.pending = true;
    }
    grant_guide("grant-e2e");
    return Reply::json(200, "{}");
  });
  server.route("POST", "/e2e/session/expire", [agent](const RecordedRequest&) {
    grant_guide("");
    agent->expire();
    return Reply::json(200, "{}");
  });
  server.route("GET", "/e2e/stage", [agent](const RecordedRequest&) {
    OJson out{{"stage", stage_name(agent->stage())}, {"rejections", agent->rejections_seen()}};
    const auto stopped = agent->last_stopped_session();
    out["stopped"] = stopped ? OJson(*stopped) : OJson();
    return Reply::json(200, out.dump());
  });
  server.route("GET", "/e2e/requests", [&server](const RecordedRequest& request) {
    const std::string path = query_value(request.query, "path");
    OJson out = OJson::array();
    for (const auto& seen : server.requests_to(path)) {
      OJson headers = OJson::object();
      for (const auto& header : seen.headers) headers[header.name] = header.value;
      out.push_back(OJson{{"method", seen.method}, {"path", seen.path}, {"query", seen.query},
                          {"headers", headers}, {"body", seen.body}});
    }
    return Reply::json(200, out.dump());
  });
}

// The account side of an assistance: the signed-in user owns the organisation (so the page offers
// the association), and the consent given from the page moves the scripted session.
void install_assistance_routes(const std::shared_ptr<DesktopBackend>& desktop,
                               const std::shared_ptr<AgentBackend>& agent, FakeBackend& server) {
  {
    std::lock_guard<std::mutex> held(desktop->mutex);
    desktop->profile["organization"] = OJson{{"id", "org-e2e"}, {"name", "Cabinet Test"}, {"membershipRole", "OWNER"}};
  }
  server.route("POST", "/api/desktop/v1/remote", [desktop, agent](const RecordedRequest& request) {
    const auto authorization = request.header("authorization");
    if (!authorization || !authorization->starts_with("Bearer ") || !desktop->token_valid(authorization->substr(7))) {
      return Reply::json(401, R"({"error":"session refusée"})");
    }
    const OJson body = OJson::parse(request.body, nullptr, false);
    const std::string action = body.is_object() && body.contains("action") && body["action"].is_string()
                                   ? body["action"].get<std::string>()
                                   : std::string();
    // "end" is only recorded: the program's own local stop is what must keep the session away.
    if (action == "accept" && agent->stage() == AgentBackend::Stage::WaitingConsent) agent->give_consent();
    return Reply::json(200, OJson{{"ok", true}}.dump());
  });
}

// The health side: one alert in the next health reply, one back-end notification listed, and
// what the back end saw of both.
constexpr const char* kAlertType = "STORAGE_WARNING";
constexpr const char* kNotificationId = "notif-e2e";
constexpr const char* kNotificationTitle = "Votre intervention est planifiée";

void offer_health_news(const std::shared_ptr<FakeHealthBackend>& health) {
  health->alert_in_next_reply("alert-e2e", kAlertType, std::nullopt, "WARNING");
  health->add_notification(kNotificationId, kNotificationTitle, "Un technicien Tuvik passera jeudi matin.",
                           "Assistance");
}

void install_health_control(FakeBackend& server, const std::shared_ptr<FakeHealthBackend>& health) {
  server.route("POST", "/e2e/health/news", [health](const RecordedRequest&) {
    offer_health_news(health);
    return Reply::json(200, "{}");
  });
  server.route("GET", "/e2e/health", [health](const RecordedRequest&) {
    OJson out{{"uploads", health->uploads_seen().size()}, {"rejections", health->rejections_seen()}};
    OJson reads = OJson::array();
    for (const auto& read : health->reads_seen()) reads.push_back(read.id);
    out["reads"] = reads;
    return Reply::json(200, out.dump());
  });
}

void play_auto_script(const std::shared_ptr<AgentBackend>& agent) {
  std::int64_t active_since = 0;
  while (g_stop == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    switch (agent->stage()) {
      case AgentBackend::Stage::None:
        if (!agent->enrolled_devices().empty()) {
          agent->open_session("sess-demo");
          std::cout << "session sess-demo: WAITING_CONSENT" << std::endl;
        }
        break;
      case AgentBackend::Stage::Active:
        if (active_since == 0) {
          active_since = now_ms();
          grant_guide("grant-demo");
          std::cout << "session sess-demo: ACTIVE with a guide frame" << std::endl;
        } else if (now_ms() - active_since > 90'000) {
          grant_guide("");
          agent->expire();
          std::cout << "session sess-demo: EXPIRED" << std::endl;
        }
        break;
      default:
        break;
    }
  }
}

// ---- The signed update ------------------------------------------------------------------------

// The text in single quotes for /bin/sh, single quotes inside it closed and escaped.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The test installer: records the mode of the folder it was started from and its arguments,
// then ends. The record is written whole or not at all.
std::string installer_script(const std::filesystem::path& record) {
  return "#!/bin/sh\n"
         "# Test installer of the end-to-end runs.\n"
         "record=" + shell_quoted(record.string()) + "\n"
         "{\n"
         "  printf 'folder-mode %s\\n' \"$(stat -c %a \"$(dirname \"$0\")\")\"\n"
         "  for argument in \"$@\"; do printf 'argument %s\\n' \"$argument\"; done\n"
         "} > \"$record.part\" && mv \"$record.part\" \"$record\"\n";
}

// The program's version with its minor number raised.
std::string newer_version() {
  const auto version = kadrel::build_info::parse_version(kadrel::build_info::kVersion);
  if (!version) return "99.0.0";
  return std::to_string((*version)[0]) + "." + std::to_string((*version)[1] + 1) + ".0";
}

// Signs and offers one release on the channel: the installer script, signed with the test key
// with the version in the trusted comment, under a manifest for the program's identifier.
class UpdatePublisher {
 public:
  UpdatePublisher(FakeBackend& server, std::filesystem::path secret_key, std::filesystem::path record)
      : channel_(server), record_(std::move(record)) {
    key_.secret_key_file = std::move(secret_key);
    key_.public_key_file = key_.secret_key_file;
    key_.public_key_file.replace_extension(".pub");
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    std::string pattern = ((error ? std::filesystem::path("/tmp") : temp) / "kadrel-e2e-release-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~UpdatePublisher() {
    std::error_code error;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, error);
  }
  UpdatePublisher(const UpdatePublisher&) = delete;
  UpdatePublisher& operator=(const UpdatePublisher&) = delete;

  // The published version and installer address, or why nothing was published.
  std::optional<OJson> publish(std::string& why) {
    const std::lock_guard<std::mutex> held(mutex_);
    if (dir_.empty()) {
      why = "no temporary folder";
      return std::nullopt;
    }
    const std::string version = newer_version();
    const std::string file = "Tuvik-Kadrel-Recette-" + version + "-setup.exe";
    const std::string script = installer_script(record_);
    const std::filesystem::path staged = dir_ / file;
    {
      std::ofstream out(staged, std::ios::binary | std::ios::trunc);
      out << script;
      if (!out) {
        why = "installer not written";
        return std::nullopt;
      }
    }
    const auto signature = key_.sign(staged, "timestamp:" + std::to_string(now_ms() / 1000) + "\tfile:" + file +
                                                 "\tversion:" + version);
    if (!signature) {
      why = "minisign could not sign with " + key_.secret_key_file.string();
      return std::nullopt;
    }
    channel_.serve_installer(file, Reply::text(200, script));
    channel_.publish(release_manifest(version, channel_.installer_url(file), base64_of(*signature),
                                      kadrel::context::build_config().identifier));
    return OJson{{"version", version}, {"installer", channel_.installer_url(file)}};
  }

 private:
  FakeUpdateChannel channel_;
  MinisignToolKey key_;
  std::filesystem::path record_;
  std::filesystem::path dir_;
  std::mutex mutex_;
};

void install_update_control(FakeBackend& server, const std::shared_ptr<UpdatePublisher>& publisher) {
  server.route("POST", "/e2e/update/publish", [publisher](const RecordedRequest&) {
    if (!publisher) return Reply::json(409, R"({"error":"started without --release-key and --installer-record"})");
    std::string why;
    const auto published = publisher->publish(why);
    if (!published) return Reply::json(500, OJson{{"error", why}}.dump());
    std::cout << "update " << (*published)["version"].get<std::string>() << " published" << std::endl;
    return Reply::json(200, published->dump());
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::filesystem::path ca_out;
  std::string script = "manual";
  std::filesystem::path release_key;
  std::filesystem::path installer_record;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--port") port = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], nullptr, 10));
    else if (arg == "--ca-out") ca_out = argv[i + 1];
    else if (arg == "--script") script = argv[i + 1];
    else if (arg == "--monitor-id") g_guide.monitor_id = argv[i + 1];
    else if (arg == "--release-key") release_key = argv[i + 1];
    else if (arg == "--installer-record") installer_record = argv[i + 1];
  }
  if (ca_out.empty() || (script != "manual" && script != "auto")) {
    std::cerr << "usage: kadrel-e2e-backend --port N --ca-out FILE [--script auto|manual]"
                 " [--release-key SECRET_KEY_FILE --installer-record FILE]\n";
    return 2;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  FakeBackend server;
  auto desktop = DesktopBackend::install(server);
  auto agent = AgentBackend::install(server, desktop);
  g_guide.renewed = script == "auto";
  agent->before_heartbeat_reply = publish_guide_once;
  install_update_routes(server);
  auto health = FakeHealthBackend::install(server, agent, desktop);
  install_health_control(server, health);
  install_assistance_routes(desktop, agent, server);
  install_control(server, agent);
  std::shared_ptr<UpdatePublisher> publisher;
  if (!release_key.empty() && !installer_record.empty()) {
    publisher = std::make_shared<UpdatePublisher>(server, release_key, installer_record);
  }
  install_update_control(server, publisher);
  try {
    server.start(port);
    std::error_code error;
    std::filesystem::create_directories(ca_out.parent_path(), error);
    std::filesystem::copy_file(server.ca_file(), ca_out, std::filesystem::copy_options::overwrite_existing);
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << '\n';
    return 1;
  }
  std::cout << server.origin() << std::endl;
  std::thread guide([agent] { refresh_guide(agent); });
  if (script == "auto" && publisher) {
    std::string why;
    if (const auto published = publisher->publish(why)) {
      std::cout << "update " << (*published)["version"].get<std::string>() << " published" << std::endl;
    } else {
      std::cerr << "update not published: " << why << std::endl;
    }
  }
  if (script == "auto") {
    offer_health_news(health);
    play_auto_script(agent);
  } else {
    while (g_stop == 0) ::usleep(50'000);
  }
  guide.join();
  server.stop();
  return 0;
}
