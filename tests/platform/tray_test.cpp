// The tray item on a private session bus, with the test tray host as the desktop's watcher:
// what a panel reads to draw it, the left click, the exported menu and its events, the tooltip,
// a watcher that restarts, and no tray where there is no host. Run under dbus-run-session (see
// CMakeLists.txt); every call and wait is bounded, the tray host is ended by each test.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "health/tray.hpp"
#include "platform/linux/tray.hpp"
#include "platform/linux/ui_thread.hpp"
#include "support/child_process.hpp"
#include "support/fakes.hpp"

extern char** environ;

namespace kadrel::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;
using kadrel::testing::Process;

// The bound of every wait here, each ended by what it waits for: room for a sanitizer build on
// a loaded machine, where a call over the bus or a host's start takes far longer than at rest.
constexpr auto kLimit = 30s;

// Runs the default main context (the UI thread's loop) until `done` holds or the limit passes.
bool pump_until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// A client of the bus of its own, as a panel would be: calls go out from another thread while
// this one runs the loop that answers them.
class Panel {
 public:
  Panel() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
  }
  ~Panel() {
    if (bus_ != nullptr) {
      if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  bool open() const { return bus_ != nullptr; }

  // The reply (owned by the caller), or null with the error text in `error`.
  GVariant* call(const std::string& service, const std::string& path, const char* interface, const char* method,
                 GVariant* parameters, std::string* error = nullptr) {
    if (parameters != nullptr) g_variant_ref_sink(parameters);
    auto reply = std::async(std::launch::async, [&]() -> GVariant* {
      GError* failure = nullptr;
      GVariant* answer = g_dbus_connection_call_sync(bus_, service.c_str(), path.c_str(), interface, method,
                                                     parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                     static_cast<int>(std::chrono::milliseconds(kLimit).count()), nullptr,
                                                     &failure);
      if (failure != nullptr) {
        if (error != nullptr) *error = failure->message;
        g_error_free(failure);
      }
      return answer;
    });
    pump_until(kLimit + 5s, [&] { return reply.wait_for(0s) == std::future_status::ready; });
    GVariant* answer = reply.get();
    if (parameters != nullptr) g_variant_unref(parameters);
    return answer;
  }

  GVariant* property(const std::string& service, const char* name) {
    GVariant* reply = call(service, kTrayItemPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  std::string text_property(const std::string& service, const char* name) {
    GVariant* value = property(service, name);
    if (value == nullptr) return "<none>";
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr)
                                                                         : g_variant_print(value, FALSE);
    g_variant_unref(value);
    return text;
  }

  // Counts the item's signals of that name.
  void count_signals(const char* name, int* count) {
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.kde.StatusNotifierItem", name, kTrayItemPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer data) {
          ++*static_cast<int*>(data);
        },
        count, nullptr);
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
};

// A 2x1 image: opaque red, then half-transparent blue.
RgbaImage two_pixels() {
  RgbaImage image;
  image.width = 2;
  image.height = 1;
  image.pixels = {0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff, 0x80};
  return image;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adopt_ui_thread();
    ASSERT_TRUE(panel_.open()) << "needs a session bus (dbus-run-session)";
  }

  std::unique_ptr<Process> start_host(std::vector<std::string> args = {}) {
    args.insert(args.begin(), KADREL_TRAY_HOST);
    auto host = std::make_unique<Process>(std::move(args), environment(),
                                          temp_.path() / ("host-" + std::to_string(++hosts_) + ".log"));
    EXPECT_TRUE(kadrel::testing::eventually(kLimit, [&] { return host->output().find("READY") != std::string::npos; }))
        << host->output();
    return host;
  }

  Status build(StatusNotifierTray& tray) {
    auto description = health::tray_description();
    description.image = two_pixels();
    return tray.build(
        description, [this](std::string id) { chosen_.push_back(std::move(id)); }, [this] { ++clicks_; });
  }

  // The item the host was told of, once it read the item's properties.
  std::string registered_item(Process& host, std::size_t nth = 1) {
    const bool seen = pump_until(kLimit, [&] {
      const std::string out = host.output();
      std::size_t count = 0;
      for (std::size_t at = out.find("TITLE "); at != std::string::npos; at = out.find("TITLE ", at + 1)) ++count;
      return count >= nth;
    });
    EXPECT_TRUE(seen) << host.output();
    std::smatch match;
    const std::string out = host.output();
    return std::regex_search(out, match, std::regex("ITEM (\\S+)")) ? match[1].str() : std::string();
  }

  kadrel::testing::TempDir temp_;
  Panel panel_;
  std::vector<std::string> chosen_;
  int clicks_ = 0;
  int hosts_ = 0;
};

// Without a host the item is exported all the same and waits: its watcher, when there is one,
// knows it (a host that comes reads it there), and the answer after the patience is false.
TEST_F(TrayTest, WithoutAHostTheItemWaitsAndSaysSoAfterItsPatience) {
  struct Case {
    const char* name;
    bool start_watcher;
  };
  for (const Case& c : {Case{"no watcher on the bus", false}, Case{"a watcher without host", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Process> host;
    if (c.start_watcher) host = start_host({"--no-host"});
    StatusNotifierTray tray(temp_.path());
    ASSERT_TRUE(build(tray));
    EXPECT_TRUE(tray.exists("tuvik-kadrel"));
    EXPECT_TRUE(tray.set_tooltip("tuvik-kadrel", "x"));
    std::vector<bool> answers;
    tray.watch_shown("tuvik-kadrel", 300ms, [&](bool shown) { answers.push_back(shown); });
    EXPECT_TRUE(pump_until(kLimit, [&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_FALSE(tray.shown("tuvik-kadrel"));
    if (host) {
      EXPECT_FALSE(registered_item(*host).empty()) << "the watcher knows the item";
    }
    // Nothing more comes while no host does.
    pump_until(300ms, [] { return false; });
    EXPECT_EQ(answers, std::vector<bool>{false});
    std::vector<bool> other;
    tray.watch_shown("other", 300ms, [&](bool shown) { other.push_back(shown); });
    EXPECT_EQ(other, std::vector<bool>{false}) << "an icon not built: false at once";
  }
}

// A host that comes after the item was built, and after the patience, shows it: a panel that
// starts after the program, or a watcher whose host registers later. The false said at the
// deadline is followed by a true; a watch that starts once the item is shown hears true at once.
TEST_F(TrayTest, AHostThatComesLaterShowsTheItem) {
  struct Case {
    const char* name;
    bool watcher_first;
    std::vector<std::string> host_args;
  };
  const Case cases[] = {
      {"a panel started after the program", false, {}},
      {"a watcher whose host registers later", true, {"--host-after", "1500"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Process> host;
    if (c.watcher_first) host = start_host(c.host_args);
    StatusNotifierTray tray(temp_.path());
    ASSERT_TRUE(build(tray));
    std::vector<bool> answers;
    tray.watch_shown("tuvik-kadrel", 100ms, [&](bool shown) {
      // A true comes only once a host is there.
      if (shown) {
        EXPECT_TRUE(host && host->output().find(c.watcher_first ? "HOST" : "READY") != std::string::npos);
      }
      answers.push_back(shown);
    });
    if (!c.watcher_first) {
      EXPECT_TRUE(pump_until(kLimit, [&] { return !answers.empty(); }));
      host = start_host(c.host_args);
    }
    const std::string item = registered_item(*host);
    EXPECT_EQ(item, tray.bus_name("tuvik-kadrel"));
    EXPECT_TRUE(pump_until(kLimit, [&] { return !answers.empty() && answers.back(); })) << host->output();
    // False at the deadline first, unless a loaded machine let the host come within it.
    const bool expected = answers == std::vector<bool>{false, true} || answers == std::vector<bool>{true};
    EXPECT_TRUE(expected);
    EXPECT_TRUE(tray.shown("tuvik-kadrel"));
    std::vector<bool> later;
    tray.watch_shown("tuvik-kadrel", 100ms, [&](bool shown) { later.push_back(shown); });
    EXPECT_EQ(later, std::vector<bool>{true});
    pump_until(300ms, [] { return false; });
    EXPECT_EQ(later, std::vector<bool>{true}) << "nothing follows a true";
    EXPECT_EQ(panel_.text_property(item, "Title"), "Tuvik Kadrel Recette");
  }
}

TEST_F(TrayTest, PanelReadsTheIconTitleAndTooltip) {
  auto host = start_host();
  StatusNotifierTray tray(temp_.path());
  ASSERT_TRUE(build(tray));
  EXPECT_FALSE(tray.exists("other"));
  const std::string item = registered_item(*host);
  EXPECT_EQ(item, tray.bus_name("tuvik-kadrel"));
  EXPECT_TRUE(std::regex_match(item, std::regex("org\\.kde\\.StatusNotifierItem-" + std::to_string(::getpid()) +
                                                "-[0-9]+")))
      << item;

  const std::pair<const char*, std::string> texts[] = {
      {"Id", "tuvik-kadrel"},
      {"Category", "ApplicationStatus"},
      {"Status", "Active"},
      {"Title", "Tuvik Kadrel Recette"},
      {"IconName", "tuvik-kadrel-tray"},
      {"IconThemePath", temp_.path().string()},
      {"Menu", "'/MenuBar'"},
      {"ItemIsMenu", "false"},
      {"ToolTip", "('', [], 'Tuvik Kadrel Recette', '')"},
      // Read by some trays (LXQt's) with the others: no overlay, no attention icon or movie.
      {"OverlayIconName", ""},
      {"AttentionIconName", ""},
      {"AttentionMovieName", ""},
      {"OverlayIconPixmap", "[]"},
      {"AttentionIconPixmap", "[]"},
      {"WindowId", "0"},
  };
  for (const auto& [name, expected] : texts) EXPECT_EQ(panel_.text_property(item, name), expected) << name;
  // All at once, as a tray reads them first: every property of the item, none left out.
  std::string failure;
  GVariant* all = panel_.call(item, kTrayItemPath, "org.freedesktop.DBus.Properties", "GetAll",
                              g_variant_new("(s)", "org.kde.StatusNotifierItem"), &failure);
  ASSERT_NE(all, nullptr) << failure;
  std::set<std::string> answered;
  GVariantIter* entries = nullptr;
  g_variant_get(all, "(a{sv})", &entries);
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(entries, "{&sv}", &key, &value)) {
    answered.insert(key);
    g_variant_unref(value);
  }
  g_variant_iter_free(entries);
  g_variant_unref(all);
  std::set<std::string> expected{"IconPixmap"};
  for (const auto& [name, text] : texts) expected.insert(name);
  EXPECT_EQ(answered, expected);
  EXPECT_TRUE(std::filesystem::exists(temp_.path() / "tuvik-kadrel-tray.png"));
  std::vector<bool> answers;
  tray.watch_shown("tuvik-kadrel", kLimit, [&](bool shown) { answers.push_back(shown); });
  EXPECT_TRUE(pump_until(kLimit, [&] { return !answers.empty(); }));
  EXPECT_EQ(answers, std::vector<bool>{true}) << "a host there from the start shows the item";

  // The pixels themselves, ARGB in network byte order, for panels that do not read files.
  GVariant* pixmaps = panel_.property(item, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_GE(g_variant_n_children(pixmaps), 1u);
  gint32 width = 0;
  gint32 height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + size),
            (std::vector<std::uint8_t>{0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  // A change from another thread reaches the panel: the signal, then the new text.
  int changes = 0;
  panel_.count_signals("NewToolTip", &changes);
  const std::string busy = "Tuvik Kadrel Recette — Assistance Tuvik en cours";
  std::thread worker([&] { EXPECT_TRUE(tray.set_tooltip("tuvik-kadrel", busy)); });
  worker.join();
  EXPECT_TRUE(pump_until(kLimit, [&] { return changes == 1; }));
  EXPECT_EQ(panel_.text_property(item, "ToolTip"), "('', [], '" + busy + "', '')");
  EXPECT_EQ(panel_.text_property(item, "Title"), "Tuvik Kadrel Recette") << "the title stays the product's";
  EXPECT_FALSE(tray.set_tooltip("other", busy));
}

TEST_F(TrayTest, OnlyTheLeftClickActs) {
  auto host = start_host();
  StatusNotifierTray tray(temp_.path());
  ASSERT_TRUE(build(tray));
  const std::string item = registered_item(*host);
  struct Case {
    const char* method;
    GVariant* (*arguments)();
    int clicks;
  };
  const Case cases[] = {
      {"ContextMenu", [] { return g_variant_new("(ii)", 10, 10); }, 0},
      {"SecondaryActivate", [] { return g_variant_new("(ii)", 10, 10); }, 0},
      {"Scroll", [] { return g_variant_new("(is)", 120, "vertical"); }, 0},
      {"Activate", [] { return g_variant_new("(ii)", 10, 10); }, 1},
      {"Activate", [] { return g_variant_new("(ii)", 0, 0); }, 2},
  };
  for (const Case& c : cases) {
    std::string error;
    GVariant* reply = panel_.call(item, kTrayItemPath, "org.kde.StatusNotifierItem", c.method, c.arguments(), &error);
    ASSERT_NE(reply, nullptr) << c.method << ": " << error;
    g_variant_unref(reply);
    EXPECT_EQ(clicks_, c.clicks) << c.method;
  }
  EXPECT_TRUE(chosen_.empty()) << "no click opens the menu by itself";
}

// The menu as the panel reads it: one line per entry, "label" or "label|off", "---" for a
// separator, and the entry's menu id beside.
struct Entry {
  std::string shown;
  gint32 id;
};

std::vector<Entry> menu_entries(GVariant* layout) {
  std::vector<Entry> entries;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    const char* type = nullptr;
    const char* label = nullptr;
    gboolean enabled = TRUE;
    g_variant_lookup(properties, "type", "&s", &type);
    g_variant_lookup(properties, "label", "&s", &label);
    g_variant_lookup(properties, "enabled", "b", &enabled);
    std::string shown = type != nullptr && std::string(type) == "separator"
                            ? "---"
                            : std::string(label != nullptr ? label : "") + (enabled ? "" : "|off");
    entries.push_back({shown, id});
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  return entries;
}

TEST_F(TrayTest, MenuIsExportedAndItsItemsAnswerClicks) {
  auto host = start_host();
  StatusNotifierTray tray(temp_.path());
  ASSERT_TRUE(build(tray));
  const std::string item = registered_item(*host);
  std::string error;
  GVariant* layout = nullptr;
  // The menu is served once the loop has run a turn; a panel asks again as well.
  pump_until(kLimit, [&] {
    layout = panel_.call(item, kTrayMenuPath, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
    return layout != nullptr;
  });
  ASSERT_NE(layout, nullptr) << error;
  const auto entries = menu_entries(layout);
  g_variant_unref(layout);
  std::vector<std::string> shown;
  for (const auto& entry : entries) shown.push_back(entry.shown);
  EXPECT_EQ(shown, (std::vector<std::string>{"Tuvik Kadrel Recette|off", "---", "Ouvrir Tuvik Kadrel Recette",
                                             "Notifications", "Assistance", "Vérifier les mises à jour",
                                             "Paramètres", "---", "Quitter Tuvik Kadrel"}));
  ASSERT_EQ(entries.size(), 9u);

  // Every entry clicked in turn, the disabled title first: only the enabled items answer.
  for (const auto& entry : entries) {
    GVariant* reply = panel_.call(item, kTrayMenuPath, "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), &error);
    ASSERT_NE(reply, nullptr) << entry.shown << ": " << error;
    g_variant_unref(reply);
  }
  const std::vector<std::string> expected{"open", "notifications", "assistance", "updates", "preferences", "quit"};
  EXPECT_TRUE(pump_until(kLimit, [&] { return chosen_.size() >= expected.size(); }));
  EXPECT_EQ(chosen_, expected);
  EXPECT_EQ(clicks_, 0);
}

TEST_F(TrayTest, RegistersAgainWhenTheWatcherComesBack) {
  auto first = start_host();
  StatusNotifierTray tray(temp_.path());
  ASSERT_TRUE(build(tray));
  const std::string item = registered_item(*first);
  ASSERT_FALSE(item.empty());
  first->stop();
  first.reset();
  // The panel restarted: the new watcher hears of the same item, which still answers.
  auto second = start_host();
  EXPECT_EQ(registered_item(*second), item) << second->output();
  EXPECT_NE(second->output().find("TITLE Tuvik Kadrel Recette"), std::string::npos) << second->output();
  GVariant* reply = panel_.call(item, kTrayItemPath, "org.kde.StatusNotifierItem", "Activate",
                                g_variant_new("(ii)", 0, 0));
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_EQ(clicks_, 1);
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
