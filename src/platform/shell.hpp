#pragma once
// The desktop shell: windows and their web views by label, events to a page, exit.
// Every call may come from any thread. Requests from worker threads are posted to the UI
// thread without waiting; only window creation waits for the UI thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace kadrel::platform {

struct WindowDescription {
  std::string label;
  std::string page;   // a path of the embedded assets ("index.html?overlay=guide"), or an https URL
  std::string title;
  int width = 800;    // logical pixels
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focusable = true;
  bool resizable = true;
  // Placed, sized and stacked by the program alone: no window manager decorates, moves, focuses
  // or lists it, and it is kept above every other window, panels included. Its page renders off
  // screen; the screen shows its pictures (show_when_painted).
  bool unmanaged = false;
  // The web view keeps its cookies, storage and cache in memory for its own life only: nothing
  // reaches the disk and nothing is shared with another window.
  bool private_browsing = false;
  // The permission set whose commands the page may call; empty means no bridge at all.
  std::string permission_set;
  // Asked on the UI thread before every navigation of the main frame (the first load
  // included); answering false cancels it. Unset allows every navigation.
  std::function<bool(const std::string& uri)> allow_navigation;
  // Runs on the UI thread when the user asks to close the window (title-bar button, window
  // manager). When set, the window is not closed: the callback decides (hide, destroy).
  // Unset closes and destroys the window.
  std::function<void()> on_close_requested;
  // Runs on the UI thread when the window's page starts listening to an event (the mirror
  // already says so).
  std::function<void(std::string_view event)> on_listen;
  // Runs on the UI thread, once for the window, after a redirect was refused because the
  // navigation guard never reported itself to the window's page (its module missing or not
  // loaded): no redirect can be followed in it then. Only a window with `allow_navigation`.
  std::function<void()> on_unguarded_redirect;
  // Runs on the UI thread, after the signal, when a load of the window's main frame failed for
  // good, with the address that failed: not a load that another load of the window replaced
  // (cancelled while the next one is under way), nor one the window refused itself (a
  // navigation `allow_navigation` refused, a download).
  std::function<void(const std::string& uri)> on_load_failed;
};

// What the shell did when the web process of a window's page ended under it (a crash, the web
// engine's memory limit, the system): it loaded the page again in a new process, or, the page
// having ended again and again, it stopped loading it (the window shows a sentence instead until
// the program next shows it).
enum class PageRecovery { Reloaded, Stopped };

struct Monitor {
  std::string name;
  std::int32_t x = 0;  // physical pixels
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

// What workers may know of a window without asking the UI thread. The shell keeps it current
// on the UI thread at every create, show, hide, map, unmap and destroy.
class WindowMirror {
 public:
  struct Facts {
    bool visible = false;
    std::vector<std::string> listening;  // the events its page listens to
    // Its page is not loaded again since its web process ended again and again (PageRecovery),
    // until the window is next shown.
    bool page_stopped = false;
    // It shows its page as pictures, and the screen can show none of them (an X server without
    // the SHAPE extension or a visual the window's pictures are written in).
    bool screen_unusable = false;
    bool listens(std::string_view event) const {
      for (const auto& name : listening) {
        if (name == event) return true;
      }
      return false;
    }
  };
  void set(std::string_view label, Facts facts);
  void erase(std::string_view label);
  std::optional<Facts> get(std::string_view label) const;

 private:
  mutable std::mutex mutex_;  // held only for the map lookup, never across a wait
  std::map<std::string, Facts, std::less<>> windows_;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates a window and its web view; waits for the UI thread. Must not be called while a
  // shared-state lock that UI-thread code takes is held.
  virtual Status create_window(const WindowDescription& description) = 0;

  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status destroy(std::string_view label) = 0;
  virtual Status set_position(std::string_view label, std::int32_t x, std::int32_t y) = 0;
  virtual Status set_size(std::string_view label, std::uint32_t width, std::uint32_t height) = 0;
  virtual Status set_ignore_cursor_events(std::string_view label, bool ignore) = 0;
  // Shows the window once its page reports that it has painted the frame named `frame` (any
  // JSON value the page repeats in its report), never before, and never once `valid_for` has
  // passed from this call. An unmanaged window's page renders where no screen shows it, and the
  // screen shows the page's picture of that frame, taken after the report: whole where the screen
  // composites, else only its opaque pixels, so the desktop stays visible everywhere else. A call
  // for another frame waits for that one's report, the picture before staying until then;
  // hide() takes the picture off the screen and forgets the frame awaited, and no picture
  // finished after the hide() call reaches the screen, however late the UI thread carries it out.
  virtual Status show_when_painted(std::string_view label, Json frame, std::chrono::milliseconds valid_for) = 0;
  // False where the program cannot place its windows on a monitor nor keep one above the
  // others (a Wayland display): the guidance overlay is not possible there.
  virtual bool places_windows() const = 0;
  // The monitors as the windowing layer last reported them; never waits for the UI thread.
  virtual Result<std::vector<Monitor>> monitors() = 0;

  // Sends an event with a JSON payload to the page of one window.
  virtual Status emit(std::string_view label, std::string_view event, const Json& payload) = 0;

  // Ends the event loop; the process exits with the code.
  virtual void exit(int code) = 0;

  // Facts readable from any thread without waiting.
  const WindowMirror& mirror() const { return mirror_; }
  bool window_exists(std::string_view label) const { return mirror_.get(label).has_value(); }
  bool page_listens(std::string_view label, std::string_view event) const {
    auto facts = mirror_.get(label);
    return facts && facts->listens(event);
  }
  bool page_stopped(std::string_view label) const {
    auto facts = mirror_.get(label);
    return facts && facts->page_stopped;
  }
  bool screen_unusable(std::string_view label) const {
    auto facts = mirror_.get(label);
    return facts && facts->screen_unusable;
  }

 protected:
  WindowMirror mirror_;
};

}  // namespace kadrel::platform
