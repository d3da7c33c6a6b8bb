#include "platform/linux/tray.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <vector>

#include "base/files.hpp"
#include "platform/linux/pixbuf.hpp"
#include "platform/linux/ui_thread.hpp"

namespace kadrel::platform::linux_desktop {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr int kCallTimeoutMs = 3000;

constexpr const char* kItemIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

GDBusInterfaceInfo* item_interface() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemIntrospection, nullptr);
  return node != nullptr ? node->interfaces[0] : nullptr;
}

bool write_png(const RgbaImage& image, const std::filesystem::path& file) {
  GdkPixbuf* pixbuf = pixbuf_of(image);
  if (pixbuf == nullptr) return false;
  gchar* png = nullptr;
  gsize size = 0;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!encoded) return false;
  // Owner-only, written beside and renamed over, so a reader never sees half an image.
  const bool saved =
      static_cast<bool>(write_file_atomic(file, std::span(reinterpret_cast<const std::uint8_t*>(png), size), 0600));
  g_free(png);
  return saved;
}

// One (width, height, ARGB32 in network byte order) entry of an icon pixmap list.
GVariant* pixmap_entry(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guint8> argb(static_cast<std::size_t>(width) * height * 4);
  std::size_t at = 0;
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      argb[at++] = alpha ? p[3] : 0xff;
      argb[at++] = p[0];
      argb[at++] = p[1];
      argb[at++] = p[2];
    }
  }
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  return g_variant_new("(ii@ay)", width, height, bytes);
}

// The image at its own size and at the small sizes panels draw, largest first.
GVariant* pixmaps_of(const std::optional<RgbaImage>& image) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (image) {
    if (GdkPixbuf* pixbuf = pixbuf_of(*image)) {
      g_variant_builder_add_value(&list, pixmap_entry(pixbuf));
      const int width = gdk_pixbuf_get_width(pixbuf);
      const int height = gdk_pixbuf_get_height(pixbuf);
      for (const int side : {48, 32, 22, 16}) {
        if (side >= width || side >= height) continue;
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, side, side, GDK_INTERP_BILINEAR);
        if (scaled == nullptr) continue;
        g_variant_builder_add_value(&list, pixmap_entry(scaled));
        g_object_unref(scaled);
      }
      g_object_unref(pixbuf);
    }
  }
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// Asks the bus for `name` as its only owner; false when it is taken or the bus refuses.
bool own_name(GDBusConnection* bus, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), static_cast<guint32>(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_clear_error(&error);
  if (reply == nullptr) return false;
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

}  // namespace

struct StatusNotifierTray::Icon {
  std::string id;
  std::string title;
  std::string tooltip;
  std::string icon_name = "computer";
  std::string theme_path;
  GVariant* pixmaps = nullptr;
  GVariant* no_pixmaps = nullptr;
  std::function<void(std::string)> on_menu;
  std::function<void()> on_activate;

  GDBusConnection* bus = nullptr;
  std::string bus_name;
  bool name_owned = false;
  guint object_id = 0;
  guint watch_id = 0;
  guint host_subscription = 0;
  std::string watcher_owner;    // the unique name of the watcher on the bus now, empty when none
  std::string registered_with;  // the watcher that accepted the item
  bool shown = false;           // a host has shown the item; stays so when the panel restarts
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  std::vector<std::unique_ptr<std::string>> item_ids;  // stable addresses for the callbacks

  // Those waiting to hear whether the item is shown; each answered false once at its deadline
  // (then the source is gone), and true when a host shows the item.
  struct Waiter {
    std::function<void(bool)> answer;
    guint deadline = 0;
  };
  std::vector<std::unique_ptr<Waiter>> waiters;

  // Calls still out on the bus end with the icon: their replies find it gone (`life` expired).
  GCancellable* calls = g_cancellable_new();
  std::shared_ptr<int> life = std::make_shared<int>(0);

  ~Icon() {
    g_cancellable_cancel(calls);
    g_object_unref(calls);
    for (const auto& waiter : waiters) {
      if (waiter->deadline != 0) g_source_remove(waiter->deadline);
    }
    if (watch_id != 0) g_bus_unwatch_name(watch_id);
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (menu_root != nullptr) g_object_unref(menu_root);
    if (bus != nullptr) {
      if (host_subscription != 0) g_dbus_connection_signal_unsubscribe(bus, host_subscription);
      if (object_id != 0) g_dbus_connection_unregister_object(bus, object_id);
      if (name_owned) {
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "ReleaseName", g_variant_new("(s)", bus_name.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
      }
      g_object_unref(bus);
    }
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
    if (no_pixmaps != nullptr) g_variant_unref(no_pixmaps);
  }
};

namespace {

using Icon = StatusNotifierTray::Icon;

void on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Only the primary action does something: the desktop shows the exported menu by itself on
  // a right click (ContextMenu), and the middle button and the wheel are left alone.
  if (std::string_view(method) != "Activate" || !icon->on_activate) return;
  try {
    icon->on_activate();
  } catch (...) {
  }
}

GVariant* on_item_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError** error,
                      gpointer data) {
  const auto* icon = static_cast<const Icon*>(data);
  const std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(icon->id.c_str());
  if (name == "Title") return g_variant_new_string(icon->title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconName") return g_variant_new_string(icon->icon_name.c_str());
  if (name == "IconPixmap") return g_variant_ref(icon->pixmaps);
  if (name == "IconThemePath") return g_variant_new_string(icon->theme_path.c_str());
  // The item has no overlay and never asks for attention; trays read these all the same.
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return g_variant_ref(icon->no_pixmaps);
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_ref(icon->no_pixmaps), icon->tooltip.c_str(), "");
  }
  if (name == "Menu") return g_variant_new_object_path(kTrayMenuPath);
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
  return nullptr;
}

const GDBusInterfaceVTable kItemTable = {on_item_call, on_item_get, nullptr, {}};

struct ItemData {
  Icon* icon;
  const std::string* id;
};

void on_menu_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  const auto* chosen = static_cast<ItemData*>(data);
  // A disabled item (the title) cannot be chosen, whatever a client sends.
  if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  if (!chosen->icon->on_menu) return;
  try {
    chosen->icon->on_menu(*chosen->id);
  } catch (...) {
  }
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

void answer(const std::function<void(bool)>& to, bool shown) {
  try {
    to(shown);
  } catch (...) {
  }
}

// A host shows the item: every waiter hears it, once.
void mark_shown(Icon& icon) {
  if (icon.shown) return;
  icon.shown = true;
  auto waiters = std::move(icon.waiters);  // an answer may add a waiter, which hears at once
  icon.waiters.clear();
  for (const auto& waiter : waiters) {
    if (waiter->deadline != 0) g_source_remove(waiter->deadline);
    waiter->deadline = 0;
  }
  for (const auto& waiter : waiters) answer(waiter->answer, true);
}

gboolean on_deadline(gpointer data) {
  auto* waiter = static_cast<Icon::Waiter*>(data);
  waiter->deadline = 0;
  // Kept: a host that comes later still tells this waiter.
  answer(waiter->answer, false);
  return G_SOURCE_REMOVE;
}

// One call to a watcher, named by its unique name, whose reply must find the icon still there
// and that watcher still the current one.
struct WatcherCall {
  Icon* icon;
  std::weak_ptr<int> life;
  std::string watcher;
};

// The reply of one call, or null when the icon went, the watcher changed or the call failed.
GVariant* finish(GObject* source, GAsyncResult* result, const WatcherCall& call) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  g_clear_error(&error);
  if (reply != nullptr && (call.life.expired() || call.icon->watcher_owner != call.watcher)) {
    g_variant_unref(reply);
    return nullptr;
  }
  return reply;
}

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
  GVariant* reply = finish(source, result, *call);
  if (reply == nullptr) return;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool host = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                    g_variant_get_boolean(value) != FALSE;
  if (value != nullptr) g_variant_unref(value);
  g_variant_unref(reply);
  if (host) mark_shown(*call->icon);
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
  GVariant* reply = finish(source, result, *call);
  if (reply == nullptr) return;  // refused: the item waits for another watcher
  g_variant_unref(reply);
  Icon& icon = *call->icon;
  icon.registered_with = call->watcher;
  // A watcher may run without a host (no tray shows the item yet); one that comes says so.
  WatcherCall* next = call.release();
  g_dbus_connection_call(icon.bus, next->watcher.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, icon.calls,
                         on_host_answer, next);
}

void on_host_registered(GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant*,
                        gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  if (sender != nullptr && !icon->registered_with.empty() && icon->registered_with == sender) mark_shown(*icon);
}

void on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  if (owner == nullptr || icon->watcher_owner == owner) return;  // the one already told of us
  // A new watcher (a panel that started, or restarted) knows nothing of the item: tell it.
  icon->watcher_owner = owner;
  icon->registered_with.clear();
  g_dbus_connection_call(icon->bus, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", icon->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         kCallTimeoutMs, icon->calls, on_registered,
                         new WatcherCall{icon, icon->life, owner});
}

void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  auto* icon = static_cast<Icon*>(data);
  icon->watcher_owner.clear();
  icon->registered_with.clear();
}

std::atomic<int> next_item_number{1};

}  // namespace

StatusNotifierTray::StatusNotifierTray(std::filesystem::path image_folder,
                                       std::optional<RgbaImage> default_image)
    : image_folder_(std::move(image_folder)), default_image_(std::move(default_image)) {}

StatusNotifierTray::~StatusNotifierTray() = default;

Status StatusNotifierTray::build(const TrayDescription& description,
                                 std::function<void(std::string id)> on_menu,
                                 std::function<void()> on_left_click) {
  if (description.id.empty()) return fail(kTrayBuildFailed, "identifiant vide");
  if (!icons_.empty()) return fail(kTrayBuildFailed, "icône déjà créée");
  if (item_interface() == nullptr) return fail(kTrayBuildFailed, "interface D-Bus");

  auto icon = std::make_unique<Icon>();
  icon->id = description.id;
  icon->title = description.tooltip;
  icon->tooltip = description.tooltip;
  icon->on_menu = std::move(on_menu);
  icon->on_activate = std::move(on_left_click);

  GError* error = nullptr;
  icon->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (icon->bus == nullptr) {
    g_clear_error(&error);
    return fail(kTrayHostMissing);
  }

  const auto& image = description.image ? description.image : default_image_;
  if (image && !image_folder_.empty()) {
    const auto file = image_folder_ / (description.id + "-tray.png");
    // The temporaries of a write that a crash interrupted go first (the runtime folder is no
    // part of the start's clean-up of the data folder).
    const std::string interrupted[] = {description.id + "-tray.tmp-"};
    remove_random_temporaries(image_folder_, interrupted);
    if (write_png(*image, file)) {
      icon->icon_name = description.id + "-tray";
      icon->theme_path = image_folder_.string();
    }
  }
  icon->pixmaps = pixmaps_of(image);
  icon->no_pixmaps = pixmaps_of(std::nullopt);

  icon->object_id = g_dbus_connection_register_object(icon->bus, kTrayItemPath, item_interface(), &kItemTable,
                                                      icon.get(), nullptr, &error);
  if (icon->object_id == 0) {
    std::string cause = error != nullptr ? error->message : "objet D-Bus";
    g_clear_error(&error);
    return fail(kTrayBuildFailed, cause);
  }

  // The menu, exported at its path; the desktop reads and shows it on a right click.
  icon->menu_root = dbusmenu_menuitem_new();
  for (const auto& entry : description.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.separator || entry.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.label.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled ? TRUE : FALSE);
      icon->item_ids.push_back(std::make_unique<std::string>(entry.id));
      auto* data = new ItemData{icon.get(), icon->item_ids.back().get()};
      g_signal_connect_data(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item_activated), data,
                            free_item_data, GConnectFlags{});
    }
    dbusmenu_menuitem_child_append(icon->menu_root, item);
    g_object_unref(item);  // the root holds it
  }
  icon->menu_server = dbusmenu_server_new(kTrayMenuPath);
  dbusmenu_server_set_root(icon->menu_server, icon->menu_root);

  icon->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                   std::to_string(next_item_number.fetch_add(1));
  if (!own_name(icon->bus, icon->bus_name)) return fail(kTrayBuildFailed, icon->bus_name);
  icon->name_owned = true;

  // From here on the item waits for a watcher: the one there now, or one that comes later (a
  // panel that starts after the program, or restarts), is told of it; the host it reports, at
  // once or later, shows it.
  icon->host_subscription = g_dbus_connection_signal_subscribe(
      icon->bus, nullptr, kWatcherName, "StatusNotifierHostRegistered", kWatcherPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_host_registered, icon.get(), nullptr);
  icon->watch_id = g_bus_watch_name_on_connection(icon->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_watcher_appeared, on_watcher_vanished, icon.get(), nullptr);

  {
    std::lock_guard<std::mutex> held(ids_mutex_);
    ids_.insert(description.id);
  }
  icons_.emplace(description.id, std::move(icon));
  return ok();
}

void StatusNotifierTray::watch_shown(std::string_view id, std::chrono::milliseconds patience,
                                     std::function<void(bool shown)> on_answer) {
  auto it = icons_.find(id);
  if (it == icons_.end()) {
    answer(on_answer, false);
    return;
  }
  Icon& icon = *it->second;
  if (icon.shown) {
    answer(on_answer, true);
    return;
  }
  auto waiter = std::make_unique<Icon::Waiter>();
  waiter->answer = std::move(on_answer);
  using Count = std::chrono::milliseconds::rep;
  const auto milliseconds = std::clamp<Count>(patience.count(), 0, G_MAXUINT);
  waiter->deadline = g_timeout_add(static_cast<guint>(milliseconds), on_deadline, waiter.get());
  icon.waiters.push_back(std::move(waiter));
}

bool StatusNotifierTray::exists(std::string_view id) const {
  std::lock_guard<std::mutex> held(ids_mutex_);
  return ids_.contains(id);
}

bool StatusNotifierTray::shown(std::string_view id) const {
  auto it = icons_.find(id);
  return it != icons_.end() && it->second->shown;
}

std::string StatusNotifierTray::bus_name(std::string_view id) const {
  auto it = icons_.find(id);
  return it != icons_.end() ? it->second->bus_name : std::string();
}

Status StatusNotifierTray::set_tooltip(std::string_view id, std::string_view tooltip) {
  if (!exists(id)) return fail(kTrayMissing, id);
  run_on_ui([this, name = std::string(id), text = std::string(tooltip)] {
    auto it = icons_.find(name);
    if (it == icons_.end() || it->second->tooltip == text) return;
    Icon& icon = *it->second;
    icon.tooltip = text;
    g_dbus_connection_emit_signal(icon.bus, nullptr, kTrayItemPath, kItemInterface, "NewToolTip", nullptr, nullptr);
  });
  return ok();
}

}  // namespace kadrel::platform::linux_desktop
