#include "platform/linux/screen_link.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <cairo.h>
#include <glib.h>
#include <xcb/composite.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include "platform/linux/overlay_trace.hpp"

namespace kadrel::platform::linux_desktop {

namespace {

// The longest shape sent as a list of rectangles; a longer one goes as a bitmap.
constexpr std::size_t kShapeRectanglesAtMost = 16384;

// How long the windows must have been found redirected before a picture goes with its alpha.
constexpr std::chrono::milliseconds kBlendingSettled{100};

// The rows of a picture made ready between two looks at what the server said.
constexpr int kRowsBetweenLooks = 64;

// How long XWayland may hold a window's cleared picture back behind the one before, which the
// compositor has to show first (a frame of its screen, a few of a busy one): a window taken down
// in place sooner after its latest picture is destroyed only then.
constexpr std::chrono::milliseconds kPictureReachesCompositor{250};

// How long a program that stops waits for the server to carry out the clear of its window.
constexpr std::chrono::milliseconds kClearedAtStop{250};

// The server grabbed through a connection for as long as it lives: no other client runs between
// the requests sent meanwhile, and the grab ends however the block is left.
class ServerGrab {
 public:
  explicit ServerGrab(xcb_connection_t* connection) : connection_(connection) { xcb_grab_server(connection_); }
  ~ServerGrab() {
    xcb_ungrab_server(connection_);
    xcb_flush(connection_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

 private:
  xcb_connection_t* connection_;
};

// The replies nobody waits for (the errors of unchecked requests, events) are read and dropped.
void drain(xcb_connection_t* connection) {
  if (connection == nullptr) return;
  while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) free(event);
}

bool usable(xcb_connection_t* connection) { return connection != nullptr && !xcb_connection_has_error(connection); }

std::vector<ServerVisual> visuals_of(const xcb_screen_t* screen) {
  std::vector<ServerVisual> out;
  for (xcb_depth_iterator_t depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0;
       xcb_depth_next(&depths)) {
    for (xcb_visualtype_iterator_t visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
         xcb_visualtype_next(&visuals)) {
      out.push_back({visuals.data->visual_id, visuals.data->_class, depths.data->depth, visuals.data->red_mask,
                     visuals.data->green_mask, visuals.data->blue_mask});
    }
  }
  return out;
}

std::uint64_t shown_pair(xcb_window_t window, xcb_window_t picture_of) {
  return (static_cast<std::uint64_t>(window) << 32) | picture_of;
}

std::vector<ServerPixmapFormat> pixmap_formats_of(const xcb_setup_t* setup) {
  std::vector<ServerPixmapFormat> out;
  for (xcb_format_iterator_t formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
       xcb_format_next(&formats)) {
    out.push_back({formats.data->depth, formats.data->bits_per_pixel, formats.data->scanline_pad});
  }
  return out;
}

}  // namespace


Upload::~Upload() {
  if (shared_ != nullptr) shmdt(shared_);
}

bool Upload::share(std::size_t bytes) {
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* address = shmat(id, nullptr, 0);
  shmctl(id, IPC_RMID, nullptr);
  if (address == reinterpret_cast<void*>(-1)) return false;
  id_ = id;
  shared_ = address;
  bytes_ = bytes;
  // Touched once here: pictures written into it later take no page fault.
  std::memset(shared_, 0, bytes);
  return true;
}

void Upload::keep(std::size_t bytes) { own_.assign((bytes + 3) / 4, 0); }

Job::~Job() {
  if (shot != nullptr) cairo_surface_destroy(shot);
}

bool wanted(const std::atomic<std::uint64_t>& withdrawals, std::uint64_t epoch, Deadline deadline) {
  return withdrawals.load(std::memory_order_acquire) == epoch && std::chrono::steady_clock::now() < deadline;
}

ScreenLink::ScreenLink(Options options)
    : options_(std::move(options)), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}

ScreenLink::~ScreenLink() {
  {
    std::lock_guard<std::mutex> held(queue_mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  if (wake_ >= 0) ::close(wake_);
  std::lock_guard<std::mutex> held(screen_mutex_);
  if (connection_ != nullptr) {
    if (segment_ != 0) xcb_shm_detach(connection_, segment_);
    if (window_ != 0) xcb_destroy_window(connection_, window_);
    if (standby_ != 0) xcb_destroy_window(connection_, standby_);
    for (const xcb_window_t doomed : doomed_) xcb_destroy_window(connection_, doomed);
    for (const Fading& fading : fading_) xcb_destroy_window(connection_, fading.window);
    for (const auto& [visual, colormap] : colormaps_) xcb_free_colormap(connection_, colormap);
    xcb_flush(connection_);
    xcb_disconnect(connection_);
  }
  if (control_ != nullptr) xcb_disconnect(control_);
}

// ---- The four calls from other threads -------------------------------------------------------

void ScreenLink::submit(std::unique_ptr<Job> job) {
  std::unique_ptr<Job> replaced;
  {
    std::lock_guard<std::mutex> held(queue_mutex_);
    replaced = std::move(queued_);
    queued_ = std::move(job);
  }
  wake();
  if (replaced) options_.done(std::move(replaced));
}

void ScreenLink::take_down() {
  {
    std::lock_guard<std::mutex> held(screen_mutex_);
    if (window_ == 0) return;
    if (drop_window(control_)) {
      if (fading_.empty()) return;
    } else {
      // No connection of its own to the server just now: off the screen as soon as the overlay
      // thread can, and no longer the window on screen for anyone.
      if (window_in_place_) fading_.push_back({window_, false, window_painted_ + kPictureReachesCompositor});
      else doomed_.push_back(window_);
      if (standby_ != 0) doomed_.push_back(standby_);
      window_ = 0;
      standby_ = 0;
      window_in_place_ = false;
      shown_.store(0, std::memory_order_release);
    }
  }
  {
    std::lock_guard<std::mutex> held(queue_mutex_);
    deferred_ = true;
  }
  wake();
}

void ScreenLink::raise() {
  {
    std::lock_guard<std::mutex> held(screen_mutex_);
    if (window_ == 0) return;
    if (usable(control_)) {
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(control_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_flush(control_);
      drain(control_);
      return;
    }
    // No connection of its own to the server just now: back on top as soon as the overlay thread
    // has one.
    raise_waiting_ = true;
  }
  {
    std::lock_guard<std::mutex> held(queue_mutex_);
    deferred_ = true;
  }
  wake();
}

// ---- The overlay thread ------------------------------------------------------------------------

void ScreenLink::wake() {
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

// Until something is asked of the overlay thread, the server sends something on its connection,
// or `end` comes.
void ScreenLink::wait_for_work(std::optional<Deadline> end) {
  pollfd watched[2];
  nfds_t count = 0;
  if (wake_ >= 0) watched[count++] = {wake_, POLLIN, 0};
  if (usable(connection_)) watched[count++] = {xcb_get_file_descriptor(connection_), POLLIN, 0};
  int timeout = -1;
  if (end) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - std::chrono::steady_clock::now()).count();
    timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }
  // Without its eventfd (none could be made), the queue is looked at every 10 ms.
  if (wake_ < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
  (void)::poll(watched, count, timeout);
  std::uint64_t woken = 0;
  if (wake_ >= 0) (void)!::read(wake_, &woken, sizeof woken);
}

// What the server sent on the overlay's connection, read without waiting (or only what was read
// already): the errors of requests nobody waits for are dropped, and the compositor's end puts
// the opaque version of the picture on screen in its place at once. Called in the loop and
// between and during the steps of a picture. False when the connection closed (the caller finds
// what it took along).
bool ScreenLink::attend(bool read) {
  if (connection_ == nullptr) return false;
  bool compositor_gone = false;
  while (xcb_generic_event_t* event = read ? xcb_poll_for_event(connection_) : xcb_poll_for_queued_event(connection_)) {
    if (selection_event_ >= 0 && (event->response_type & 0x7F) == selection_event_) {
      const auto* notice = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
      compositor_ = notice->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && notice->owner != XCB_NONE;
      if (!compositor_) compositor_gone = true;
      redirected_since_.reset();
    }
    free(event);
  }
  if (xcb_connection_has_error(connection_)) return false;
  if (compositor_gone) {
    KADREL_OVERLAY_TRACE("the compositor of %s is gone", options_.display.c_str());
    stand_in();
  }
  return true;
}

// Between two turns of the loop: a connection that closed took the picture along.
void ScreenLink::watch_server() {
  if (connection_ != nullptr && !attend()) lost();
}

void ScreenLink::run() {
  // The connection and the memory of the pictures, before the first one needs them.
  if (connect()) (void)pixels_for(options_.expected);
  for (;;) {
    watch_server();
    std::optional<Deadline> end;
    {
      std::lock_guard<std::mutex> held(screen_mutex_);
      if (window_ != 0) end = window_deadline_;
      for (const Fading& fading : fading_) end = std::min(end.value_or(fading.not_before), fading.not_before);
    }
    std::unique_ptr<Job> job;
    {
      std::unique_lock<std::mutex> held(queue_mutex_);
      if (!stopping_ && !deferred_ && !queued_) {
        held.unlock();
        wait_for_work(end);
        held.lock();
      }
      if (stopping_) break;
      job = std::move(queued_);
      deferred_ = false;
    }
    // What the server said while the thread waited comes first, whatever the queue holds: a
    // compositor gone has the opaque version of the picture on screen put in place before any
    // picture is made.
    watch_server();
    keep_control();
    if (take_down_ended() && options_.left_screen) options_.left_screen();
    end_fading(false);
    if (job) {
      try {
        show(*job);
      } catch (...) {
        job->shown = false;
      }
      options_.done(std::move(job));
    }
  }
  // A window on screen that took its pictures in place goes as at a take-down, cleared first.
  {
    std::lock_guard<std::mutex> held(screen_mutex_);
    if (window_in_place_) (void)drop_window(connection_);
  }
  end_fading(true);
  std::lock_guard<std::mutex> held(queue_mutex_);
  if (queued_) options_.done(std::move(queued_));
}

// Takes the window on screen down if its frame has ended.
bool ScreenLink::take_down_ended() {
  std::lock_guard<std::mutex> held(screen_mutex_);
  return std::chrono::steady_clock::now() >= window_deadline_ && drop_window(connection_);
}

// With screen_mutex_ held: the window on screen taken down through that connection (any client
// may change or destroy any window), if there is one and the connection is open: destroyed, or,
// where it took its pictures in place, cleared in this step and destroyed later by the overlay
// thread (see the header).
bool ScreenLink::drop_window(xcb_connection_t* via) {
  if (!usable(via) || window_ == 0) return false;
  if (window_in_place_) {
    clear_window(via, window_);
    fading_.push_back({window_, via == connection_, window_painted_ + kPictureReachesCompositor});
  } else {
    xcb_destroy_window(via, window_);
  }
  if (standby_ != 0) xcb_destroy_window(via, standby_);
  xcb_flush(via);
  if (via != connection_) drain(via);  // the overlay's own is read by watch_server()
  window_ = 0;
  standby_ = 0;
  window_in_place_ = false;
  shown_.store(0, std::memory_order_release);
  return true;
}

// With screen_mutex_ held: the window shows nothing from then on (its background is the pixel 0,
// fully transparent in an ARGB visual, and the picture's pixmap goes with the one it replaces).
void ScreenLink::clear_window(xcb_connection_t* via, xcb_window_t window) {
  const std::uint32_t nothing = 0;
  xcb_change_window_attributes(via, window, XCB_CW_BACK_PIXEL, &nothing);
  xcb_clear_area(via, 0, window, 0, 0, 0, 0);
}

// The windows taken down in place: each cleared again through the overlay's own connection where
// another cleared it (the server may carry out a picture the overlay thread sent into it before
// that clear after it; on this connection the clear comes after), and destroyed once its time
// has come and the server has answered a request sent after its clear (see the header). While
// the program stops, all of them, that answer awaited for a moment at most. A connection that
// closed took them along.
void ScreenLink::end_fading(bool stopping) {
  if (!usable(connection_)) return;
  std::vector<xcb_window_t> due;
  {
    std::lock_guard<std::mutex> held(screen_mutex_);
    const auto now = std::chrono::steady_clock::now();
    bool cleared = false;
    std::vector<Fading> left;
    for (Fading& fading : fading_) {
      if (!fading.cleared) {
        clear_window(connection_, fading.window);
        fading.cleared = cleared = true;
      }
      if (stopping || now >= fading.not_before) due.push_back(fading.window);
      else left.push_back(fading);
    }
    fading_ = std::move(left);
    if (cleared && due.empty()) xcb_flush(connection_);
  }
  if (due.empty()) return;
  const xcb_get_input_focus_cookie_t after = xcb_get_input_focus(connection_);
  xcb_flush(connection_);
  std::optional<Deadline> until;
  if (stopping) until = std::chrono::steady_clock::now() + kClearedAtStop;
  if (!answered(after.sequence, until) && !stopping) return;
  std::lock_guard<std::mutex> held(screen_mutex_);
  if (!usable(connection_)) return;
  for (const xcb_window_t window : due) xcb_destroy_window(connection_, window);
  xcb_flush(connection_);
}

// The UI thread's connection, made again when it closed; on the overlay thread, which alone waits
// for the server to make one. A window taken down while there was none is destroyed now, and one
// raised meanwhile goes back on top.
void ScreenLink::keep_control() {
  if (!usable(connection_)) return;
  bool remake = false;
  {
    std::lock_guard<std::mutex> held(screen_mutex_);
    for (const xcb_window_t doomed : doomed_) xcb_destroy_window(connection_, doomed);
    if (raise_waiting_ && window_ != 0) {
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    }
    if (!doomed_.empty() || raise_waiting_) xcb_flush(connection_);
    doomed_.clear();
    raise_waiting_ = false;
    remake = !usable(control_);
  }
  if (!remake) return;
  xcb_connection_t* made = xcb_connect(options_.display.c_str(), nullptr);
  if (made != nullptr && xcb_connection_has_error(made)) {
    xcb_disconnect(made);
    made = nullptr;
  }
  xcb_connection_t* closed = nullptr;
  {
    std::lock_guard<std::mutex> held(screen_mutex_);
    closed = std::exchange(control_, made);
  }
  if (closed != nullptr) xcb_disconnect(closed);
}

// The server or libxcb closed the overlay's connection, and with it every window, pixmap and
// colormap it had made: the screen shows nothing of the overlay any more.
void ScreenLink::lost() {
  KADREL_OVERLAY_TRACE("the connection to the X server %s closed", options_.display.c_str());
  bool was_shown = false;
  xcb_connection_t* closed = nullptr;
  {
    std::lock_guard<std::mutex> held(screen_mutex_);
    was_shown = window_ != 0;
    window_ = 0;
    standby_ = 0;
    doomed_.clear();
    fading_.clear();
    raise_waiting_ = false;
    window_visual_ = 0;
    window_argb_ = false;
    window_in_place_ = false;
    window_pixels_ = nullptr;
    colormaps_.clear();
    shown_.store(0, std::memory_order_release);
    closed = std::exchange(connection_, nullptr);
  }
  xcb_disconnect(closed);
  screen_ = nullptr;
  atoms_.clear();
  shm_ = -1;
  segment_ = 0;
  selection_event_ = -1;
  compositor_ = false;
  redirected_since_.reset();
  pixels_.reset();
  opaque_.reset();
  if (was_shown && options_.left_screen) options_.left_screen();
}

bool ScreenLink::current(const Job& job) {
  return job.serial == options_.latest->load(std::memory_order_acquire) &&
         wanted(*options_.withdrawals, job.epoch, job.deadline);
}

bool ScreenLink::connect() {
  if (unusable_) return false;
  if (connection_ != nullptr) {
    if (!xcb_connection_has_error(connection_)) return true;
    lost();
  }
  int number = 0;
  xcb_connection_t* made = xcb_connect(options_.display.c_str(), &number);
  if (made == nullptr || xcb_connection_has_error(made)) {
    if (made != nullptr) xcb_disconnect(made);
    KADREL_OVERLAY_TRACE("no connection of its own to the X server %s", options_.display.c_str());
    return false;
  }
  const xcb_setup_t* setup = xcb_get_setup(made);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(made);
    return false;
  }
  // The overlay lets every click through by an empty input shape: without the extension it
  // would catch them, so it shows nothing.
  const xcb_query_extension_reply_t* shape = xcb_get_extension_data(made, &xcb_shape_id);
  if (shape == nullptr || shape->present == 0) {
    xcb_disconnect(made);
    unusable("it has no SHAPE extension");
    return false;
  }
  // Every picture has opaque pixels to show where the screen does not composite.
  opaque_ = opaque_format(visuals_of(screens.data), screens.data->root_visual, pixmap_formats_of(setup),
                          setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST);
  if (!opaque_) {
    xcb_disconnect(made);
    unusable("it has no TrueColor visual the overlay writes");
    return false;
  }
  screen_ = screens.data;
  (void)xcb_get_maximum_request_length(made);  // big requests, for long shapes

  {
    std::lock_guard<std::mutex> held(screen_mutex_);
    connection_ = made;
  }
  know_atoms();
  watch_compositor(number);
  // A compositor there already has long blended the windows.
  redirected_since_ = std::chrono::steady_clock::time_point{};
  keep_control();
  return true;
}

void ScreenLink::unusable(const char* why) {
  KADREL_OVERLAY_TRACE("the X server %s can show no picture of the overlay: %s", options_.display.c_str(), why);
  unusable_ = true;
  if (options_.unusable) options_.unusable();
}

xcb_atom_t ScreenLink::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(reply);
  atoms_.emplace(name, value);
  return value;
}

// The atoms a window is described with, asked all at once when the connection is made: a window
// described later (under screen_mutex_, on either connection) waits for no answer.
void ScreenLink::know_atoms() {
  static constexpr const char* kNames[] = {"UTF8_STRING",
                                           "_NET_WM_NAME",
                                           "WM_WINDOW_ROLE",
                                           "_NET_WM_WINDOW_TYPE",
                                           "_NET_WM_WINDOW_TYPE_DND",
                                           "_NET_WM_STATE",
                                           "_NET_WM_STATE_ABOVE",
                                           "_NET_WM_STATE_SKIP_TASKBAR",
                                           "_NET_WM_STATE_SKIP_PAGER",
                                           "_NET_WM_PID"};
  std::vector<xcb_intern_atom_cookie_t> asked;
  for (const char* name : kNames) {
    asked.push_back(xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
  }
  for (std::size_t i = 0; i < asked.size(); ++i) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection_, asked[i], nullptr);
    if (reply != nullptr) atoms_.emplace(kNames[i], reply->atom);
    free(reply);
  }
}

std::optional<PixelFormat> ScreenLink::format_of(std::uint32_t visual) const {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  for (const ServerVisual& v : visuals_of(screen_)) {
    if (v.id == visual) {
      return writable_format(v, pixmap_formats_of(setup), setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST);
    }
  }
  return std::nullopt;
}

// Whether the server may read our shared memory: it has MIT-SHM, and no attach was refused yet
// (a server through the network refuses it).
bool ScreenLink::shared_memory() {
  if (shm_ < 0) {
    // A request of an extension the server lacks would close the connection: asked first.
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_shm_id);
    shm_ = 0;
    if (extension != nullptr && extension->present != 0) {
      xcb_shm_query_version_reply_t* version =
          xcb_shm_query_version_reply(connection_, xcb_shm_query_version(connection_), nullptr);
      shm_ = version != nullptr ? 1 : 0;
      free(version);
    }
  }
  return shm_ == 1;
}

// Whether the compositor has taken the screen's windows over (it blends them): only then can a
// window's pixmap be named (Composite's NameWindowPixmap answers BadMatch otherwise). Asked of the
// overlay's window on screen, else of another one on screen; without any, it cannot be told.
bool ScreenLink::redirected() {
  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(connection_, &xcb_composite_id);
  if (composite == nullptr || composite->present == 0) return false;  // no compositor can blend anything
  xcb_window_t probe = window();
  if (probe == 0) probe = viewable_top_level();
  if (probe == 0) return true;
  const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
  xcb_generic_error_t* error =
      xcb_request_check(connection_, xcb_composite_name_window_pixmap_checked(connection_, probe, pixmap));
  if (error == nullptr) {
    xcb_free_pixmap(connection_, pixmap);
    return true;
  }
  free(error);
  return false;
}

// Whether the picture goes with its alpha: the UI thread found the screen compositing, the
// compositor still owns its selection, and the windows have been found redirected for a while
// (see the header). Under XWayland every window is the Wayland compositor's.
bool ScreenLink::with_alpha(const Job& job) {
  if (!job.composited || job.argb_visual == 0) return false;
  if (job.in_place) return true;
  if (selection_event_ >= 0 && !compositor_) return false;
  if (!redirected()) {
    redirected_since_.reset();
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!redirected_since_) redirected_since_ = now;
  return now - *redirected_since_ >= kBlendingSettled;
}

// The owner of the screen's compositing selection (_NET_WM_CM_Sn) is watched through XFIXES:
// SelectionNotify events tell the overlay thread when it changes, its window is destroyed or its
// client goes. Without the extension nothing is watched (the UI thread's word and the windows'
// redirection alone tell whether the screen composites).
void ScreenLink::watch_compositor(int screen_number) {
  selection_event_ = -1;
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen_number);
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection_, &xcb_xfixes_id);
  const xcb_atom_t selection = atom(name.c_str());
  if (extension == nullptr || extension->present == 0 || selection == XCB_ATOM_NONE) return;
  // The server takes no other request of a client that did not say which version it speaks;
  // selections are watched from version 1 on.
  xcb_xfixes_query_version_reply_t* version = xcb_xfixes_query_version_reply(
      connection_, xcb_xfixes_query_version(connection_, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr);
  const bool spoken = version != nullptr && version->major_version >= 1;
  free(version);
  if (!spoken) return;
  const std::uint32_t events = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                               XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                               XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
  xcb_generic_error_t* error = xcb_request_check(
      connection_, xcb_xfixes_select_selection_input_checked(connection_, screen_->root, selection, events));
  if (error == nullptr) selection_event_ = extension->first_event + XCB_XFIXES_SELECTION_NOTIFY;
  free(error);
  // Its owner now; every change from here on comes as an event.
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection), nullptr);
  compositor_ = owner != nullptr && owner->owner != XCB_NONE;
  free(owner);
}

// The topmost window on screen that shows pixels (an input-only one is never redirected).
xcb_window_t ScreenLink::viewable_top_level() {
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, screen_->root), nullptr);
  if (tree == nullptr) return 0;
  const xcb_window_t* children = xcb_query_tree_children(tree);
  xcb_window_t found = 0;
  for (int i = xcb_query_tree_children_length(tree) - 1; i >= 0 && found == 0; --i) {
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, children[i]), nullptr);
    if (attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
        attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT) {
      found = children[i];
    }
    free(attributes);
  }
  free(tree);
  return found;
}

// The memory the pictures are written into, kept from one picture to the next (its pages are
// touched once): a segment the server has attached where it reads our memory, else our own.
// The server is done with a picture's pixels before the next one is written (show() waits for
// its answer).
Upload& ScreenLink::pixels_for(std::size_t bytes) {
  if (pixels_ && pixels_->size() >= bytes) return *pixels_;
  if (segment_ != 0) xcb_shm_detach(connection_, segment_);
  segment_ = 0;
  pixels_ = std::make_unique<Upload>();
  // Room for a little more than asked, so that pictures growing a little reuse it.
  const std::size_t room = bytes + bytes / 4;
  if (shared_memory() && pixels_->share(room)) {
    const xcb_shm_seg_t segment = xcb_generate_id(connection_);
    xcb_generic_error_t* error = xcb_request_check(
        connection_, xcb_shm_attach_checked(connection_, segment, static_cast<std::uint32_t>(pixels_->id()), 1));
    KADREL_OVERLAY_TRACE("shared memory %s", error == nullptr ? "attached by the X server" : "refused");
    if (error == nullptr) {
      segment_ = segment;
      return *pixels_;
    }
    free(error);
    shm_ = 0;
    pixels_ = std::make_unique<Upload>();
  }
  pixels_->keep(room);
  return *pixels_;
}

// ---- A picture, step by step -------------------------------------------------------------------

// Prepares the picture, uploads it into a new window, and swaps that window for the one on
// screen in one step, if the picture is still wanted then. A connection that closes under it is
// made again and the picture tried once more on the new one; a picture the server refuses, or
// that no connection takes, is told refused. One with its alpha whose compositor went away
// meanwhile is made again without it.
void ScreenLink::show(Job& job) {
  for (int closed = 0; closed < 2 && current(job) && connect();) {
    const Outcome outcome = show_once(job);
    if (outcome == Outcome::done) return;
    if (outcome == Outcome::closed) ++closed;
  }
  if (current(job)) job.refused = true;
}

// The pixels the screen shows and their shape: with a compositor that blends the windows every
// pixel the page paints, with its alpha; else each pixel at least half opaque, whole in its own
// colour. Written in the window's visual: as they are where it is 0x(AA)RRGGBB, else channel by
// channel.
ScreenLink::Outcome ScreenLink::show_once(Job& job) {
  const bool argb = with_alpha(job);
  job.opaque_instead = job.composited && job.argb_visual != 0 && !argb;
  if (job.opaque_instead) KADREL_OVERLAY_TRACE("the compositor does not blend the windows: opaque pixels alone");
  if (!argb && shown_already(job)) return Outcome::done;
  const std::optional<Prepared> picture = prepare_as(job, argb, PaintedRect{0, 0, job.width, job.height});
  if (!usable(connection_)) return Outcome::closed;
  if (!picture) {
    job.refused = true;
    return Outcome::done;
  }
  job.rectangles = picture->shape.bands.size();
  if (!current(job)) return Outcome::done;
  // The compositor's end may have been read while the pixels were made: the opaque version of
  // the same picture stood in then, and no other window takes its place.
  if (!argb && shown_already(job)) return Outcome::done;
  Target target = target_for(job, *picture);
  bool drawn = accepted(draw(job, *picture, target));
  // Beside a picture with its alpha, its opaque version, ready before the picture is shown.
  if (drawn && picture->argb && !job.in_place && current(job)) target.twin = draw_twin(job, *picture);
  if (xcb_connection_has_error(connection_)) return Outcome::closed;
  // A compositor gone meanwhile leaves no screen that blends the picture's alpha.
  const bool compositor_gone = picture->argb && !job.in_place && selection_event_ >= 0 && !compositor_;
  if (!drawn || compositor_gone) {
    discard(target);
    if (!drawn) job.refused = true;
    return drawn ? Outcome::again : Outcome::done;
  }
  // Or while they were uploaded: the window made for them is not shown.
  if (!argb && shown_already(job)) {
    discard(target);
    return Outcome::done;
  }
  return swap(job, *picture, target) ? Outcome::done : Outcome::closed;
}

// The picture would show its opaque pixels alone, and those of the same snapshot at the same
// place are on screen already (a picture made again for a screen that stopped compositing, whose
// opaque version stood in already, or for a compositor that does not blend the windows yet): no
// window changes, and the picture counts as shown where it is.
bool ScreenLink::shown_already(Job& job) {
  std::lock_guard<std::mutex> held(screen_mutex_);
  if (window_ == 0 || window_argb_ || window_pixels_ != job.pixels || window_place_ != job.place) return false;
  job.shown = true;
  job.window = static_cast<std::uint32_t>(shown_.load(std::memory_order_relaxed));
  return true;
}

// The picture with its alpha, or its opaque pixels alone, of the pixels within `within` (the rest
// shows nothing).
std::optional<ScreenLink::Prepared> ScreenLink::prepare_as(const Job& job, bool argb, const PaintedRect& within) {
  Prepared picture;
  picture.argb = argb;
  const std::uint32_t min_alpha = picture.argb ? kComposited : kOpaqueOnly;
  // A few rows at a time, what the server says read in between (a compositor that goes away is
  // answered at once, not once the picture is made).
  if (!within.empty()) {
    ShapeBuilder shape(within.width, min_alpha);
    for (int top = 0; top < within.height; top += kRowsBetweenLooks) {
      shape.add(job.pixels + static_cast<std::ptrdiff_t>(within.y + top) * job.stride + within.x * 4,
                std::min(kRowsBetweenLooks, within.height - top), job.stride);
      (void)attend();
    }
    picture.shape = shape.finish();
  }
  if (within.x != 0 || within.y != 0) {
    for (PaintedRect& band : picture.shape.bands) {
      band.x += within.x;
      band.y += within.y;
    }
    if (!picture.shape.box.empty()) {
      picture.shape.box.x += within.x;
      picture.shape.box.y += within.y;
    }
  }
  const std::optional<PixelFormat> format = picture.argb ? format_of(job.argb_visual) : opaque_;
  if (!format) {
    KADREL_OVERLAY_TRACE("the X server's ARGB visual is not one the overlay writes");
    return std::nullopt;
  }
  picture.format = *format;
  const PaintedRect& box = picture.shape.box;
  if (box.empty()) return picture;
  const std::size_t row = picture.format.row_bytes(box.width);
  picture.pixels = &pixels_for(row * static_cast<std::size_t>(box.height));
  auto* out = reinterpret_cast<std::uint8_t*>(picture.pixels->data());
  const bool plain = picture.format.plain();
  // Else through a strip of 0xAARRGGBB pixels.
  if (!plain) strip_.resize(static_cast<std::size_t>(box.width) * kRowsBetweenLooks);
  for (int top = 0; top < box.height; top += kRowsBetweenLooks) {
    const int rows = std::min(kRowsBetweenLooks, box.height - top);
    const PaintedRect strip{box.x, box.y + top, box.width, rows};
    std::uint8_t* written = out + row * static_cast<std::size_t>(top);
    if (plain) {
      screen_pixels(job.pixels, job.stride, strip, min_alpha, reinterpret_cast<std::uint32_t*>(written));
    } else {
      screen_pixels(job.pixels, job.stride, strip, min_alpha, strip_.data());
      write_pixels(strip_.data(), box.width, rows, picture.format, written);
    }
    (void)attend();
  }
  return picture;
}

// Where the server composites X windows itself (a Wayland compositor over XWayland), each window
// is a surface of its own and two windows never change in one step: the window on screen takes
// the new picture in place. Elsewhere each picture comes in a window of its own that replaces the
// one before (a compositor may keep a window's former shape for a while; a new window's it reads
// whole).
ScreenLink::Target ScreenLink::target_for(const Job& job, const Prepared& picture) {
  Target target;
  {
    std::lock_guard<std::mutex> held(screen_mutex_);
    if (job.in_place && picture.argb && window_ != 0 && window_visual_ == picture.format.visual) {
      target.window = window_;
    }
  }
  target.fresh = target.window == 0;
  if (target.fresh) target.window = xcb_generate_id(connection_);
  target.pixmap = xcb_generate_id(connection_);
  target.gc = xcb_generate_id(connection_);
  return target;
}

void ScreenLink::set_text(xcb_connection_t* via, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                          const std::string& value) {
  xcb_change_property(via, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                      static_cast<std::uint32_t>(value.size()), value.data());
}

// A new window, unmapped, for the picture, with an empty input shape, so that every click and
// movement goes to the window beneath.
xcb_void_cookie_t ScreenLink::make_window(xcb_window_t window, const PixelFormat& format, const Place& place) {
  std::vector<std::uint32_t> values{XCB_BACK_PIXMAP_NONE, 0, 1};
  std::uint32_t mask = XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT;
  // A window of another visual than the screen's needs a colormap of its own visual.
  if (format.visual != screen_->root_visual) {
    xcb_colormap_t& colormap = colormaps_[format.visual];
    if (colormap == 0) {
      colormap = xcb_generate_id(connection_);
      xcb_create_colormap(connection_, XCB_COLORMAP_ALLOC_NONE, colormap, screen_->root, format.visual);
    }
    mask |= XCB_CW_COLORMAP;
    values.push_back(colormap);
  }
  const xcb_void_cookie_t made = xcb_create_window_checked(
      connection_, static_cast<std::uint8_t>(format.depth), window, screen_->root, static_cast<std::int16_t>(place.x),
      static_cast<std::int16_t>(place.y), static_cast<std::uint16_t>(place.width),
      static_cast<std::uint16_t>(place.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, format.visual, mask, values.data());
  xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 0,
                       nullptr);
  return made;
}

// What the window is, for window managers, compositors and screen readers: named, unmanaged,
// never focused, out of every list. A window only shown in another's place later is described
// then: nothing finds it before. Its atoms are known since the connection was made.
void ScreenLink::describe(xcb_window_t window, xcb_connection_t* via) {
  set_text(via, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, options_.wm_class);
  set_text(via, window, XCB_ATOM_WM_NAME, atom("UTF8_STRING"), options_.title);
  set_text(via, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), options_.title);
  set_text(via, window, atom("WM_WINDOW_ROLE"), XCB_ATOM_STRING, options_.role);
  const std::uint32_t hints[9] = {1 /* InputHint */, 0 /* never takes the focus */};
  xcb_change_property(via, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  // Compositors give drag icons neither shadow nor fading.
  const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_DND");
  xcb_change_property(via, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                      &type);
  const xcb_atom_t states[] = {atom("_NET_WM_STATE_ABOVE"), atom("_NET_WM_STATE_SKIP_TASKBAR"),
                               atom("_NET_WM_STATE_SKIP_PAGER")};
  xcb_change_property(via, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 3, states);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  xcb_change_property(via, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
}

// Everything the picture needs on the server before it may be shown, which nobody sees yet: a
// new window, the picture's pixmap with its pixels and, on a new window, its shape and
// background. The requests to check are answered.
std::vector<xcb_void_cookie_t> ScreenLink::draw(const Job& job, const Prepared& picture, const Target& target,
                                                bool described) {
  std::vector<xcb_void_cookie_t> cookies;
  if (target.fresh) {
    cookies.push_back(make_window(target.window, picture.format, job.place));
    if (described) describe(target.window, connection_);
  }
  const auto width = static_cast<std::uint16_t>(job.width);
  const auto height = static_cast<std::uint16_t>(job.height);
  cookies.push_back(
      xcb_create_pixmap_checked(connection_, static_cast<std::uint8_t>(picture.format.depth), target.pixmap, target.window, width, height));
  const std::uint32_t clear = 0;
  xcb_create_gc(connection_, target.gc, target.pixmap, XCB_GC_FOREGROUND, &clear);
  // Cleared where the screen composites, so that a compositor that ignores the shape still
  // finds nothing there; elsewhere the rest lies outside the shape and is never shown.
  if (picture.argb) {
    const xcb_rectangle_t all{0, 0, width, height};
    xcb_poly_fill_rectangle(connection_, target.pixmap, target.gc, 1, &all);
  }
  if (picture.pixels != nullptr) {
    const auto sent = upload(*picture.pixels, target.pixmap, target.gc, picture.format, picture.shape.box);
    cookies.insert(cookies.end(), sent.begin(), sent.end());
  }
  if (target.fresh) {
    const auto shaped = reshape(job, picture, target.window);
    cookies.insert(cookies.end(), shaped.begin(), shaped.end());
    xcb_change_window_attributes(connection_, target.window, XCB_CW_BACK_PIXMAP, &target.pixmap);  // the server paints it
    xcb_free_pixmap(connection_, target.pixmap);  // the window keeps its own reference
  }
  xcb_free_gc(connection_, target.gc);
  return cookies;
}

// The picture's box into the pixmap, through shared memory where the server reads it, else in
// pieces within the largest request the server takes.
std::vector<xcb_void_cookie_t> ScreenLink::upload(Upload& pixels, xcb_pixmap_t pixmap, xcb_gcontext_t gc,
                                                  const PixelFormat& format, const PaintedRect& box) {
  std::vector<xcb_void_cookie_t> cookies;
  const auto w = static_cast<std::uint16_t>(box.width);
  const auto h = static_cast<std::uint16_t>(box.height);
  if (pixels.shared() && segment_ != 0) {
    cookies.push_back(xcb_shm_put_image_checked(connection_, pixmap, gc, w, h, 0, 0, w, h,
                                                static_cast<std::int16_t>(box.x), static_cast<std::int16_t>(box.y),
                                                static_cast<std::uint8_t>(format.depth), XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0));
    return cookies;
  }
  const std::size_t row = format.row_bytes(box.width);
  const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(connection_)) * 4 - 64;
  const int rows = std::max<int>(1, static_cast<int>(limit / row));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(pixels.data());
  for (int top = 0; top < box.height; top += rows) {
    const int count = std::min(rows, box.height - top);
    cookies.push_back(xcb_put_image_checked(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w,
                                            static_cast<std::uint16_t>(count), static_cast<std::int16_t>(box.x),
                                            static_cast<std::int16_t>(box.y + top), 0, static_cast<std::uint8_t>(format.depth),
                                            static_cast<std::uint32_t>(row * static_cast<std::size_t>(count)),
                                            bytes + row * static_cast<std::size_t>(top)));
    (void)attend();  // what the server said while the piece was written
  }
  return cookies;
}

// The window's bounding shape: exactly the pixels shown. A window that takes each picture in
// place keeps the whole of its rectangle: its server paints only within the shape, and pixels of
// the picture before left outside a smaller one would stay in its surface. Its pixmap holds
// nothing where the picture paints nothing. A list of rectangles goes in one request, which must
// fit the server's longest; and an X server keeps no shape of more than some tens of thousands of
// rectangles from a list (it reads it as empty, and the picture would show nothing): a longer
// shape goes as a bitmap over the picture's box, which it reads whole however many.
std::vector<xcb_void_cookie_t> ScreenLink::reshape(const Job& job, const Prepared& picture, xcb_window_t window) {
  if (job.in_place && picture.argb) {
    return {xcb_shape_mask_checked(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window, 0, 0, XCB_PIXMAP_NONE)};
  }
  const std::size_t longest = xcb_get_maximum_request_length(connection_);  // in units of 4 bytes
  // The request's own 16 bytes, then 8 a rectangle.
  if (picture.shape.bands.size() <= kShapeRectanglesAtMost && 4 + 2 * picture.shape.bands.size() <= longest) {
    std::vector<xcb_rectangle_t> rectangles;
    rectangles.reserve(picture.shape.bands.size());
    for (const PaintedRect& r : picture.shape.bands) {
      rectangles.push_back({static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                            static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)});
    }
    return {xcb_shape_rectangles_checked(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING,
                                         XCB_CLIP_ORDERING_YX_BANDED, window, 0, 0,
                                         static_cast<std::uint32_t>(rectangles.size()), rectangles.data())};
  }
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  BitmapLayout layout;
  layout.unit = setup->bitmap_format_scanline_unit;
  layout.pad = setup->bitmap_format_scanline_pad;
  layout.lsb_bit_first = setup->bitmap_format_bit_order == XCB_IMAGE_ORDER_LSB_FIRST;
  layout.lsb_byte_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  std::size_t stride = 0;
  const std::vector<std::uint8_t> bits = shape_bitmap(picture.shape, layout, stride);
  const PaintedRect& box = picture.shape.box;
  std::vector<xcb_void_cookie_t> cookies;
  const xcb_pixmap_t mask = xcb_generate_id(connection_);
  const xcb_gcontext_t gc = xcb_generate_id(connection_);
  cookies.push_back(xcb_create_pixmap_checked(connection_, 1, mask, window, static_cast<std::uint16_t>(box.width),
                                              static_cast<std::uint16_t>(box.height)));
  xcb_create_gc(connection_, gc, mask, 0, nullptr);
  const std::size_t limit = longest * 4 - 64;
  const int rows = std::max<int>(1, static_cast<int>(limit / std::max<std::size_t>(1, stride)));
  for (int top = 0; top < box.height; top += rows) {
    const int count = std::min(rows, box.height - top);
    cookies.push_back(xcb_put_image_checked(connection_, XCB_IMAGE_FORMAT_XY_PIXMAP, mask, gc,
                                            static_cast<std::uint16_t>(box.width), static_cast<std::uint16_t>(count), 0,
                                            static_cast<std::int16_t>(top), 0, 1,
                                            static_cast<std::uint32_t>(stride * static_cast<std::size_t>(count)),
                                            bits.data() + stride * static_cast<std::size_t>(top)));
  }
  cookies.push_back(xcb_shape_mask_checked(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window,
                                           static_cast<std::int16_t>(box.x), static_cast<std::int16_t>(box.y), mask));
  xcb_free_gc(connection_, gc);
  xcb_free_pixmap(connection_, mask);  // the shape is the server's own region now
  return cookies;
}

// The server has read the pixels once it has answered: the next picture may be written. It has
// carried the requests out once it answers one sent after them; until then what it says
// meanwhile is attended to. Their errors are all at hand then.
bool ScreenLink::accepted(const std::vector<xcb_void_cookie_t>& requests) {
  const xcb_get_input_focus_cookie_t after = xcb_get_input_focus(connection_);
  xcb_flush(connection_);
  if (!answered(after.sequence, std::nullopt)) return false;  // the caller finds the connection closed
  bool refused = false;
  for (const auto& cookie : requests) {
    if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
      KADREL_OVERLAY_TRACE("picture refused by the X server (error %d)", error->error_code);
      refused = true;
      free(error);
    }
  }
  return !refused;
}

// Whether the server answered that request on the overlay's connection (it has carried out every
// one sent before) by `until` (none: however long it takes), what it says meanwhile attended to.
// False when it did not, or the connection closed.
bool ScreenLink::answered(unsigned int sequence, std::optional<Deadline> until) {
  for (;;) {
    if (!attend()) return false;
    void* reply = nullptr;
    xcb_generic_error_t* failed = nullptr;
    if (xcb_poll_for_reply(connection_, sequence, &reply, &failed) != 0) {
      free(reply);
      free(failed);
      return true;
    }
    // What that look read besides, before waiting for more.
    if (!attend(false)) return false;
    int timeout = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      timeout = static_cast<int>(left);
    }
    pollfd more{xcb_get_file_descriptor(connection_), POLLIN, 0};
    (void)::poll(&more, 1, timeout);
  }
}

// Whatever was made on the server for a picture that does not go on screen.
void ScreenLink::discard(const Target& target) {
  std::lock_guard<std::mutex> held(screen_mutex_);
  if (target.fresh) xcb_destroy_window(connection_, target.window);
  else xcb_free_pixmap(connection_, target.pixmap);
  if (target.twin != 0) xcb_destroy_window(connection_, target.twin);
  xcb_flush(connection_);
}

// The picture replaces the one on screen in one step, if it is still wanted, and the opaque
// version of a picture with its alpha becomes the one to stand in. False when the connection
// closed meanwhile.
bool ScreenLink::swap(Job& job, const Prepared& picture, const Target& target) {
  if (!current(job)) {
    discard(target);
    return true;
  }
  std::lock_guard<std::mutex> held(screen_mutex_);
  if (!target.fresh && window_ != target.window) {
    // The window it was to go into was taken down meanwhile.
    xcb_free_pixmap(connection_, target.pixmap);
    xcb_flush(connection_);
    return true;
  }
  {
    // No other client runs between these requests: neither a compositor nor a screen reader sees
    // the new picture beside the old one, or the window half changed.
    const ServerGrab grab(connection_);
    for (const xcb_window_t doomed : doomed_) xcb_destroy_window(connection_, doomed);
    doomed_.clear();
    raise_waiting_ = false;  // the picture goes on top
    // The opaque version of the picture before goes with it.
    if (standby_ != 0) xcb_destroy_window(connection_, std::exchange(standby_, 0));
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    if (target.fresh) {
      xcb_configure_window(connection_, target.window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_map_window(connection_, target.window);
      if (window_ != 0 && window_in_place_) {
        // Emptied in the same step, beneath the new one, and destroyed once XWayland passed that on.
        clear_window(connection_, window_);
        fading_.push_back({window_, true, window_painted_ + kPictureReachesCompositor});
      } else if (window_ != 0) {
        xcb_destroy_window(connection_, window_);
      }
    } else {
      const std::uint32_t place[] = {static_cast<std::uint32_t>(job.place.x), static_cast<std::uint32_t>(job.place.y),
                                     static_cast<std::uint32_t>(job.width), static_cast<std::uint32_t>(job.height),
                                     above};
      xcb_configure_window(connection_, target.window,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                           place);
      (void)reshape(job, picture, target.window);
      xcb_change_window_attributes(connection_, target.window, XCB_CW_BACK_PIXMAP, &target.pixmap);
      xcb_free_pixmap(connection_, target.pixmap);
      xcb_clear_area(connection_, 0, target.window, 0, 0, 0, 0);  // painted anew from the new picture
    }
  }
  if (xcb_connection_has_error(connection_)) return false;  // nothing of it is on screen
  window_ = target.window;
  window_visual_ = picture.format.visual;
  window_argb_ = picture.argb;
  window_in_place_ = job.in_place && picture.argb;
  window_painted_ = std::chrono::steady_clock::now();
  window_deadline_ = job.deadline;
  window_pixels_ = job.pixels;
  window_place_ = job.place;
  standby_ = target.twin;
  shown_.store(shown_pair(target.window, target.window), std::memory_order_release);
  job.shown = true;
  job.window = target.window;
  return true;
}

// The opaque version of the picture with its alpha just drawn: its pixels at least half opaque,
// whole in their own colour, within the picture's box (none lies outside), made from the
// snapshot into the memory the picture was uploaded from (the server has read it), in a new
// window left unmapped and undescribed (nothing finds it). 0 when the server refused it: the
// picture goes on screen all the same.
xcb_window_t ScreenLink::draw_twin(const Job& job, const Prepared& shown) {
  const std::optional<Prepared> twin = prepare_as(job, false, shown.shape.box);
  if (!twin || !usable(connection_)) return 0;
  Target target;
  target.fresh = true;
  target.window = xcb_generate_id(connection_);
  target.pixmap = xcb_generate_id(connection_);
  target.gc = xcb_generate_id(connection_);
  if (accepted(draw(job, *twin, target, false))) return target.window;
  if (usable(connection_)) discard(target);
  return 0;
}

// The compositor is gone, and with it the blending of the window on screen: the X server shows
// its pixels as they are. The window of its opaque version takes its place in one step, described
// only now, and the UI thread is told. Through the control connection where there is one: none of
// its requests waits there behind a picture on its way (the server carries out each connection's
// requests in order). Whichever connection the server reads first, the window of a picture swapped
// in meanwhile stays either destroyed or on screen with its own opaque version.
void ScreenLink::stand_in() {
  xcb_window_t now = 0;
  {
    std::lock_guard<std::mutex> held(screen_mutex_);
    xcb_connection_t* via = usable(control_) ? control_ : connection_;
    if (window_ == 0 || !window_argb_ || standby_ == 0 || !usable(via)) return;
    const xcb_window_t replaced = window_;
    now = std::exchange(standby_, 0);
    {
      const ServerGrab grab(via);
      describe(now, via);
      const std::uint32_t above = XCB_STACK_MODE_ABOVE;
      xcb_configure_window(via, now, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_map_window(via, now);
      xcb_destroy_window(via, replaced);
    }
    if (via == control_) drain(control_);
    window_ = now;
    window_visual_ = opaque_->visual;
    window_argb_ = false;
    const auto picture_of = static_cast<std::uint32_t>(shown_.load(std::memory_order_relaxed));
    shown_.store(shown_pair(now, picture_of), std::memory_order_release);
  }
  KADREL_OVERLAY_TRACE("the picture on screen shows its opaque pixels alone now, in window 0x%x", now);
  if (options_.went_opaque) options_.went_opaque(now);
}

}  // namespace kadrel::platform::linux_desktop
