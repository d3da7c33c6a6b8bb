#pragma once
// A small D-Bus service of the test desktop (tray host, notification server): owns `name` on the
// session bus, serves the first interface of `introspection` at `path` with `table`, prints
// "READY" once the name is held, and exits with 1 if the name is lost. Header-only; the user
// links gio-2.0.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace kadrel::testing {

struct DbusService {
  const char* path;
  GDBusNodeInfo* info;
  const GDBusInterfaceVTable* table;
};

inline int serve_on_session_bus(const char* name, const char* path, const char* introspection,
                                const GDBusInterfaceVTable& table) {
  static DbusService service{path, g_dbus_node_info_new_for_xml(introspection, nullptr), &table};
  if (service.info == nullptr) return 1;
  auto on_bus = [](GDBusConnection* connection, const char*, gpointer data) {
    auto* held = static_cast<DbusService*>(data);
    g_dbus_connection_register_object(connection, held->path, held->info->interfaces[0], held->table, nullptr,
                                      nullptr, nullptr);
  };
  auto on_name = [](GDBusConnection*, const char*, gpointer) {
    std::printf("READY\n");
    std::fflush(stdout);
  };
  auto on_lost = [](GDBusConnection*, const char*, gpointer) { std::exit(1); };
  g_bus_own_name(G_BUS_TYPE_SESSION, name, G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost, &service, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

}  // namespace kadrel::testing
