// A minimal tray host for tests: owns org.kde.StatusNotifierWatcher on the session bus, says a
// host is registered, and prints each registered item ("ITEM <service>") on standard output,
// then what a tray reads of it to draw it: "ICON <IconName>", "THEME <IconThemePath>" and
// "TITLE <Title>". Started with "--no-host", it owns the name but says no host is registered, as
// a desktop whose panel has no tray; with "--host-after <ms>", a host registers that much later
// (the signal StatusNotifierHostRegistered, and "HOST" on standard output), as a watcher that
// starts before its panel.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "support/dbus_service.hpp"

namespace {

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

std::vector<std::string> items;
bool host_registered = true;

void on_properties(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply == nullptr) {
    std::printf("PROPERTIES UNREADABLE\n");
    std::fflush(stdout);
    return;
  }
  GVariant* all = g_variant_get_child_value(reply, 0);
  static const std::pair<const char*, const char*> kShown[] = {
      {"IconName", "ICON"}, {"IconThemePath", "THEME"}, {"Title", "TITLE"}};
  for (const auto& [property, label] : kShown) {
    const char* text = nullptr;
    if (g_variant_lookup(all, property, "&s", &text)) std::printf("%s %s\n", label, text);
  }
  std::fflush(stdout);
  g_variant_unref(all);
  g_variant_unref(reply);
}

void on_call(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    const bool is_path = service != nullptr && service[0] == '/';
    std::string name = is_path ? std::string(sender) + service : service;
    const std::string owner = is_path ? sender : service;
    const std::string path = is_path ? service : "/StatusNotifierItem";
    items.push_back(name);
    std::printf("ITEM %s\n", name.c_str());
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
    g_dbus_connection_call(connection, owner.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_properties, nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                 gpointer) {
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_registered ? TRUE : FALSE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kTable = {on_call, on_get, nullptr, {}};

}  // namespace

gboolean on_host_later(gpointer) {
  host_registered = true;
  // Said before the signal goes, so that whoever hears the signal finds it said.
  std::printf("HOST\n");
  std::fflush(stdout);
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierHostRegistered", nullptr, nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--no-host") host_registered = false;
  if (argc > 2 && std::string(argv[1]) == "--host-after") {
    host_registered = false;
    g_timeout_add(static_cast<guint>(std::stoul(argv[2])), on_host_later, nullptr);
  }
  return kadrel::testing::serve_on_session_bus("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                               kIntrospection, kTable);
}
