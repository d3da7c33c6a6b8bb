#include "platform/linux/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <span>

#include "base/files.hpp"
#include "platform/linux/pixbuf.hpp"
#include "platform/linux/ui_thread.hpp"

namespace kadrel::platform::linux_desktop {

struct AppIndicatorTray::Icon {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(std::string)> on_menu;
  std::vector<std::unique_ptr<std::string>> item_ids;  // stable addresses for the callbacks
};

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

struct ItemData {
  AppIndicatorTray::Icon* icon;
  const std::string* id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (!item->icon->on_menu) return;
  try {
    item->icon->on_menu(*item->id);
  } catch (...) {
  }
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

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

}  // namespace

bool status_notifier_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool present = false;
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  if (owner != nullptr) {
    gboolean has_owner = FALSE;
    g_variant_get(owner, "(b)", &has_owner);
    g_variant_unref(owner);
    if (has_owner) {
      GVariant* host = g_dbus_connection_call_sync(
          bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
          g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
          G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
      if (host != nullptr) {
        GVariant* inner = nullptr;
        g_variant_get(host, "(v)", &inner);
        present = inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) &&
                  g_variant_get_boolean(inner);
        if (inner != nullptr) g_variant_unref(inner);
        g_variant_unref(host);
      }
    }
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return present;
}

AppIndicatorTray::AppIndicatorTray(std::filesystem::path image_folder,
                                   std::optional<RgbaImage> default_image)
    : image_folder_(std::move(image_folder)), default_image_(std::move(default_image)) {}

AppIndicatorTray::~AppIndicatorTray() {
  for (auto& [id, icon] : icons_) {
    if (icon->indicator != nullptr) g_object_unref(icon->indicator);
  }
}

Status AppIndicatorTray::build(const TrayDescription& description,
                               std::function<void(std::string id)> on_menu,
                               std::function<void()> /*on_left_click*/) {
  if (description.id.empty()) return fail(kTrayBuildFailed, "identifiant vide");
  if (icons_.contains(description.id)) return fail(kTrayBuildFailed, "icône déjà créée");
  if (!status_notifier_host_present()) return fail(kTrayHostMissing);

  auto icon = std::make_unique<Icon>();
  icon->on_menu = std::move(on_menu);

  std::string icon_name = "computer";
  std::string theme_path;
  const auto& image = description.image ? description.image : default_image_;
  if (image && !image_folder_.empty()) {
    const auto file = image_folder_ / (description.id + "-tray.png");
    if (write_png(*image, file)) {
      icon_name = description.id + "-tray";
      theme_path = image_folder_.string();
    }
  }
  AppIndicator* indicator =
      theme_path.empty()
          ? app_indicator_new(description.id.c_str(), icon_name.c_str(),
                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
          : app_indicator_new_with_path(description.id.c_str(), icon_name.c_str(),
                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS, theme_path.c_str());
  if (indicator == nullptr) return fail(kTrayBuildFailed);
  icon->indicator = indicator;

  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : description.menu) {
    GtkWidget* item = nullptr;
    if (entry.separator || entry.id.empty()) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
      icon->item_ids.push_back(std::make_unique<std::string>(entry.id));
      auto* data = new ItemData{icon.get(), icon->item_ids.back().get()};
      g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), data, free_item_data,
                            GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  icon->menu = menu;
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_title(indicator, description.tooltip.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  {
    std::lock_guard<std::mutex> held(ids_mutex_);
    ids_.insert(description.id);
  }
  icons_.emplace(description.id, std::move(icon));
  return ok();
}

bool AppIndicatorTray::exists(std::string_view id) const {
  std::lock_guard<std::mutex> held(ids_mutex_);
  return ids_.contains(id);
}

Status AppIndicatorTray::set_tooltip(std::string_view id, std::string_view tooltip) {
  if (!exists(id)) return fail(kTrayMissing, id);
  run_on_ui([this, name = std::string(id), text = std::string(tooltip)] {
    auto it = icons_.find(name);
    if (it != icons_.end()) app_indicator_set_title(it->second->indicator, text.c_str());
  });
  return ok();
}

}  // namespace kadrel::platform::linux_desktop
