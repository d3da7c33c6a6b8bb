#pragma once
// What the guidance overlay does, told to whoever runs the program with
// G_MESSAGES_DEBUG=kadrel-overlay: a debug message of GLib's log domain "kadrel-overlay", whose
// arguments are not even computed otherwise.
#include <glib.h>

namespace kadrel::platform::linux_desktop {

inline bool overlay_traced() { return !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "kadrel-overlay"); }

}  // namespace kadrel::platform::linux_desktop

#define KADREL_OVERLAY_TRACE(...)                                                                 \
  do {                                                                                            \
    if (::kadrel::platform::linux_desktop::overlay_traced()) {                                    \
      g_log("kadrel-overlay", G_LOG_LEVEL_DEBUG, __VA_ARGS__);                                    \
    }                                                                                             \
  } while (false)
