// A minimal tray host for tests: owns org.kde.StatusNotifierWatcher on the session bus, says a
// host is registered, and prints each registered item ("ITEM <service>") on standard output.
#include <cstdio>
#include <string>
#include <vector>

#include <gio/gio.h>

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

void on_call(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    std::string name = service != nullptr && service[0] == '/' ? std::string(sender) + service : service;
    items.push_back(name);
    std::printf("ITEM %s\n", name.c_str());
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", name.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* property, GError**,
                 gpointer) {
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

const GDBusInterfaceVTable kTable = {on_call, on_get, nullptr, {}};

void on_bus(GDBusConnection* connection, const char*, gpointer data) {
  auto* info = static_cast<GDBusNodeInfo*>(data);
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &kTable,
                                    nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const char*, gpointer) {
  std::printf("READY\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const char*, gpointer) { std::exit(1); }

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                 on_name, on_lost, info, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
