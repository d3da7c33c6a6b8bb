#include "platform/linux/ui_thread.hpp"

#include <atomic>
#include <memory>

#include <glib.h>

namespace kadrel::platform::linux_desktop {
namespace {

std::atomic<std::thread::id> ui_thread_id{};

gboolean run_queued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    // A queued request has nobody to report to; the loop goes on.
  }
  return G_SOURCE_REMOVE;
}

void delete_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void adopt_ui_thread() { ui_thread_id.store(std::this_thread::get_id()); }

bool on_ui_thread() { return ui_thread_id.load() == std::this_thread::get_id(); }

void post_to_ui(std::function<void()> fn) {
  auto* queued = new std::function<void()>(std::move(fn));
  g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, queued, delete_queued);
}

void run_on_ui(std::function<void()> fn) {
  if (on_ui_thread()) {
    fn();
    return;
  }
  post_to_ui(std::move(fn));
}

}  // namespace kadrel::platform::linux_desktop
