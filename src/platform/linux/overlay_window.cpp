#include "platform/linux/overlay_window.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "platform/linux/ui_thread.hpp"
// Xlib's macros (Status, None) clash with the project's names.
#undef Status
#undef None

namespace kadrel::platform::linux_desktop {

namespace {

// What the overlay does, for whoever runs with G_MESSAGES_DEBUG=kadrel-overlay. The arguments
// are not even computed otherwise.
bool traced() { return !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "kadrel-overlay"); }

}  // namespace

#define KADREL_OVERLAY_TRACE(...)                                           \
  do {                                                                      \
    if (traced()) g_log("kadrel-overlay", G_LOG_LEVEL_DEBUG, __VA_ARGS__); \
  } while (false)

PictureShape picture_shape(const unsigned char* data, int width, int height, int stride, std::uint32_t min_alpha) {
  PictureShape out;
  if (data == nullptr || width <= 0 || height <= 0 || stride < width * 4) return out;
  min_alpha = std::max<std::uint32_t>(1, min_alpha);
  // The spans of the band being built: rows with the same spans make one band.
  std::vector<std::pair<int, int>> band;
  std::vector<std::pair<int, int>> row_spans;
  int band_top = 0;
  int left = width, right = 0, top = height, bottom = 0;
  auto close_band = [&](int end) {
    for (const auto& [from, to] : band) out.bands.push_back({from, band_top, to - from, end - band_top});
    if (!band.empty()) {
      left = std::min(left, band.front().first);
      right = std::max(right, band.back().second);
      top = std::min(top, band_top);
      bottom = std::max(bottom, end);
    }
  };
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    row_spans.clear();
    int start = -1;
    for (int x = 0; x < width; ++x) {
      const bool shown = (row[x] >> 24) >= min_alpha;
      if (shown && start < 0) {
        start = x;
      } else if (!shown && start >= 0) {
        row_spans.emplace_back(start, x);
        start = -1;
      }
    }
    if (start >= 0) row_spans.emplace_back(start, width);
    if (row_spans != band) {
      close_band(y);
      band = row_spans;
      band_top = y;
    }
  }
  close_band(height);
  if (left < right && top < bottom) out.box = {left, top, right - left, bottom - top};
  return out;
}

void screen_pixels(const unsigned char* data, int stride, const PaintedRect& box, std::uint32_t min_alpha,
                   std::uint32_t* out) {
  if (data == nullptr || out == nullptr || box.empty()) return;
  const bool composited = min_alpha <= 1;
  for (int y = 0; y < box.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(box.y + y) * stride) + box.x;
    std::uint32_t* target = out + static_cast<std::size_t>(y) * static_cast<std::size_t>(box.width);
    if (composited) {
      std::memcpy(target, row, static_cast<std::size_t>(box.width) * 4);
      continue;
    }
    for (int x = 0; x < box.width; ++x) {
      const std::uint32_t pixel = row[x];
      const std::uint32_t alpha = pixel >> 24;
      if (alpha < min_alpha) {
        target[x] = 0;
        continue;
      }
      // Premultiplied colour back to its own: c * 255 / alpha, rounded.
      auto own = [alpha](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + alpha / 2) / alpha); };
      target[x] = 0xFF000000u | (own((pixel >> 16) & 0xFF) << 16) | (own((pixel >> 8) & 0xFF) << 8) | own(pixel & 0xFF);
    }
  }
}

namespace {

using Deadline = std::chrono::steady_clock::time_point;

struct Place {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

// The pixels to upload: in a shared memory segment the X server reads itself (no copy through
// the connection), else in our own memory.
class Upload {
 public:
  Upload() = default;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload() {
    if (shared_ != nullptr) shmdt(shared_);
  }
  // A segment only this user may read, marked for removal at once: it goes with its last user,
  // whatever ends the program. Linux lets the X server attach it still.
  bool share(std::size_t bytes) {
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
  void keep(std::size_t bytes) { own_.assign((bytes + 3) / 4, 0); }
  std::uint32_t* data() { return shared_ != nullptr ? static_cast<std::uint32_t*>(shared_) : own_.data(); }
  bool shared() const { return shared_ != nullptr; }
  int id() const { return id_; }
  std::size_t size() const { return shared_ != nullptr ? bytes_ : own_.size() * 4; }

 private:
  int id_ = -1;
  void* shared_ = nullptr;
  std::size_t bytes_ = 0;
  std::vector<std::uint32_t> own_;
};

// A picture on its way to the screen: made on the UI thread, prepared and put on screen by the
// overlay's own thread if it is still wanted then, and handed back to the UI thread, which alone
// creates and drops the snapshot's references.
struct Job {
  std::uint64_t serial = 0;         // the state's serial when made; a new one drops it
  cairo_surface_t* shot = nullptr;  // a reference of its own, dropped on the UI thread
  const unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;
  Place place;
  std::optional<Json> frame;  // the frame awaited it brings; none: the picture on screen again
  std::uint64_t epoch = 0;    // the withdrawals counted when its frame was awaited
  Deadline deadline;          // never on screen from then on
  bool composited = false;    // prepared for a compositing screen
  std::uint32_t argb_visual = 0;  // the screen's ARGB visual, where it composites
  bool in_place = false;          // the X server is XWayland: its compositor shows each window as a surface
  gint64 started = 0;
  // What came of it.
  bool shown = false;
  std::uint32_t window = 0;
  std::size_t rectangles = 0;
  ~Job() {
    if (shot != nullptr) cairo_surface_destroy(shot);
  }
};

// Whether a picture made for that request may still reach the screen: no withdrawal asked since
// it was awaited, its frame's end not reached.
bool wanted(const std::atomic<std::uint64_t>& withdrawals, std::uint64_t epoch, Deadline deadline) {
  return withdrawals.load(std::memory_order_acquire) == epoch && std::chrono::steady_clock::now() < deadline;
}

// The overlay's side of the X server: a connection of its own, on which a thread of its own
// uploads each picture into a new window and swaps it for the one on screen in one step under a
// server grab. The UI thread only ever asks it to raise or take down the window on screen, which
// never waits for the server: however slow the server or the machine, the UI thread is not held.
// The thread also takes the window down by itself at its frame's end, so that a picture never
// outlives its frame however late the UI thread comes to it.
class ScreenLink {
 public:
  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
  // `latest`: the serial of the newest picture asked for; any other is not shown.
  // `expected`: the bytes of a picture of the whole window, made ready before the first one.
  // `ended`: called from the overlay's thread once it took a picture down at its frame's end.
  ScreenLink(std::string display, std::string title, std::string role, std::string wm_class, Counter withdrawals,
             Counter latest, std::size_t expected, std::function<void(std::unique_ptr<Job>)> done,
             std::function<void()> ended)
      : expected_(expected),
        display_(std::move(display)),
        title_(std::move(title)),
        role_(std::move(role)),
        wm_class_(std::move(wm_class)),
        withdrawals_(std::move(withdrawals)),
        latest_(std::move(latest)),
        done_(std::move(done)),
        ended_(std::move(ended)),
        thread_([this] { run(); }) {}
  ~ScreenLink() {
    {
      std::lock_guard<std::mutex> held(queue_mutex_);
      stopping_ = true;
    }
    queue_changed_.notify_all();
    thread_.join();
    if (connection_ != nullptr) {
      std::lock_guard<std::mutex> held(screen_mutex_);
      if (segment_ != 0) xcb_shm_detach(connection_, segment_);
      if (window_ != 0) xcb_destroy_window(connection_, window_);
      if (colormap_ != 0) xcb_free_colormap(connection_, colormap_);
      xcb_flush(connection_);
      xcb_disconnect(connection_);
    }
  }
  ScreenLink(const ScreenLink&) = delete;
  ScreenLink& operator=(const ScreenLink&) = delete;

  // Puts the picture on screen unless a newer request or a withdrawal comes first. A job still
  // waiting its turn is replaced (the newest picture wins).
  void submit(std::unique_ptr<Job> job) {
    std::unique_ptr<Job> replaced;
    {
      std::lock_guard<std::mutex> held(queue_mutex_);
      replaced = std::move(queued_);
      queued_ = std::move(job);
    }
    queue_changed_.notify_all();
    if (replaced) done_(std::move(replaced));
  }

  // Takes the window on screen down at once. A picture on its way was dropped by a newer serial
  // before this call: it is either down with this window or never shown.
  void take_down() {
    std::lock_guard<std::mutex> held(screen_mutex_);
    (void)drop_window();
  }

  void raise() {
    std::lock_guard<std::mutex> held(screen_mutex_);
    if (connection_ == nullptr || window_ == 0) return;
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(connection_);
  }

  // The window on screen (0: none), from any thread.
  std::uint32_t window() const { return shown_window_.load(std::memory_order_acquire); }

 private:
  struct Format {
    std::uint32_t visual = 0;
    std::uint8_t depth = 0;
    bool plain = false;  // 32 bits a pixel, 0x00RRGGBB or 0xAARRGGBB in the machine's byte order
  };

  void run() {
    // The connection and the memory of the pictures, before the first one needs them.
    if (connect()) (void)pixels_for(expected_);
    for (;;) {
      std::optional<Deadline> end;
      {
        std::lock_guard<std::mutex> held(screen_mutex_);
        if (window_ != 0) end = window_deadline_;
      }
      std::unique_ptr<Job> job;
      {
        std::unique_lock<std::mutex> held(queue_mutex_);
        const auto woken = [this] { return stopping_ || static_cast<bool>(queued_); };
        if (end) {
          (void)queue_changed_.wait_until(held, *end, woken);
        } else {
          queue_changed_.wait(held, woken);
        }
        if (stopping_) break;
        job = std::move(queued_);
      }
      if (take_down_ended() && ended_) ended_();
      if (!job) continue;
      try {
        show(*job);
      } catch (...) {
        job->shown = false;
      }
      done_(std::move(job));
    }
    std::lock_guard<std::mutex> held(queue_mutex_);
    if (queued_) done_(std::move(queued_));
  }

  // Takes the window on screen down if its frame has ended.
  bool take_down_ended() {
    std::lock_guard<std::mutex> held(screen_mutex_);
    return std::chrono::steady_clock::now() >= window_deadline_ && drop_window();
  }

  // With screen_mutex_ held: the window on screen destroyed, if there is one.
  bool drop_window() {
    if (connection_ == nullptr || window_ == 0) return false;
    xcb_destroy_window(connection_, window_);
    xcb_flush(connection_);
    window_ = 0;
    shown_window_.store(0, std::memory_order_release);
    return true;
  }

  bool current(const Job& job) {
    return job.serial == latest_->load(std::memory_order_acquire) && wanted(*withdrawals_, job.epoch, job.deadline);
  }

  bool connect() {
    if (connection_ != nullptr) return !xcb_connection_has_error(connection_);
    int number = 0;
    xcb_connection_t* made = xcb_connect(display_.c_str(), &number);
    if (made == nullptr || xcb_connection_has_error(made)) {
      if (made != nullptr) xcb_disconnect(made);
      KADREL_OVERLAY_TRACE("no connection of its own to the X server %s", display_.c_str());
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
      KADREL_OVERLAY_TRACE("the X server %s has no SHAPE extension", display_.c_str());
      return false;
    }
    screen_ = screens.data;
    (void)xcb_get_maximum_request_length(made);  // big requests, for long shapes

    std::lock_guard<std::mutex> held(screen_mutex_);
    connection_ = made;
    return true;
  }

  xcb_atom_t atom(const char* name) {
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    atoms_.emplace(name, value);
    return value;
  }

  Format format_of(std::uint32_t visual) {
    Format format;
    for (xcb_depth_iterator_t depths = xcb_screen_allowed_depths_iterator(screen_); depths.rem > 0;
         xcb_depth_next(&depths)) {
      for (xcb_visualtype_iterator_t visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem > 0;
           xcb_visualtype_next(&visuals)) {
        if (visuals.data->visual_id != visual) continue;
        format.visual = visual;
        format.depth = depths.data->depth;
        format.plain = visuals.data->red_mask == 0xFF0000 && visuals.data->green_mask == 0xFF00 &&
                       visuals.data->blue_mask == 0xFF;
      }
    }
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int native = std::endian::native == std::endian::little ? XCB_IMAGE_ORDER_LSB_FIRST : XCB_IMAGE_ORDER_MSB_FIRST;
    bool wide = false;
    for (xcb_format_iterator_t formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem > 0;
         xcb_format_next(&formats)) {
      if (formats.data->depth == format.depth) wide = formats.data->bits_per_pixel == 32;
    }
    format.plain = format.plain && wide && setup->image_byte_order == native;
    return format;
  }

  // Whether the server may read our shared memory: it has MIT-SHM, and no attach was refused yet
  // (a server through the network refuses it).
  bool shared_memory() {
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

  void set_text(xcb_window_t window, xcb_atom_t property, xcb_atom_t type, const std::string& value) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, property, type, 8,
                        static_cast<std::uint32_t>(value.size()), value.data());
  }

  // A new window, unmapped, for the picture: unmanaged, never focused, out of every list, and with
  // an empty input shape, so that every click and movement goes to the window beneath.
  xcb_void_cookie_t make_window(xcb_window_t window, const Format& format, bool argb, const Place& place) {
    std::vector<std::uint32_t> values{XCB_BACK_PIXMAP_NONE, 0, 1};
    std::uint32_t mask = XCB_CW_BACK_PIXMAP | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT;
    if (argb) {
      if (colormap_ == 0) {
        colormap_ = xcb_generate_id(connection_);
        xcb_create_colormap(connection_, XCB_COLORMAP_ALLOC_NONE, colormap_, screen_->root, format.visual);
      }
      mask |= XCB_CW_COLORMAP;
      values.push_back(colormap_);
    }
    const xcb_void_cookie_t made = xcb_create_window_checked(
        connection_, format.depth, window, screen_->root, static_cast<std::int16_t>(place.x),
        static_cast<std::int16_t>(place.y), static_cast<std::uint16_t>(place.width),
        static_cast<std::uint16_t>(place.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, format.visual, mask, values.data());
    set_text(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wm_class_);
    set_text(window, XCB_ATOM_WM_NAME, atom("UTF8_STRING"), title_);
    set_text(window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), title_);
    set_text(window, atom("WM_WINDOW_ROLE"), XCB_ATOM_STRING, role_);
    const std::uint32_t hints[9] = {1 /* InputHint */, 0 /* never takes the focus */};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    // Compositors give drag icons neither shadow nor fading.
    const xcb_atom_t type = atom("_NET_WM_WINDOW_TYPE_DND");
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                        &type);
    const xcb_atom_t states[] = {atom("_NET_WM_STATE_ABOVE"), atom("_NET_WM_STATE_SKIP_TASKBAR"),
                                 atom("_NET_WM_STATE_SKIP_PAGER")};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 3, states);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_shape_rectangles(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, window, 0, 0, 0,
                         nullptr);
    return made;
  }

  // The picture's box into the pixmap, through shared memory where the server reads it, else in
  // pieces within the largest request the server takes.
  // The memory the pictures are written into, kept from one picture to the next (its pages are
  // touched once): a segment the server has attached where it reads our memory, else our own.
  // The server is done with a picture's pixels before the next one is written (show() waits for
  // its answer).
  Upload& pixels_for(std::size_t bytes) {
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

  std::vector<xcb_void_cookie_t> upload(Upload& pixels, xcb_pixmap_t pixmap, xcb_gcontext_t gc, const Format& format,
                                        const PaintedRect& box) {
    std::vector<xcb_void_cookie_t> cookies;
    const auto w = static_cast<std::uint16_t>(box.width);
    const auto h = static_cast<std::uint16_t>(box.height);
    if (pixels.shared() && segment_ != 0) {
      cookies.push_back(xcb_shm_put_image_checked(connection_, pixmap, gc, w, h, 0, 0, w, h,
                                                  static_cast<std::int16_t>(box.x), static_cast<std::int16_t>(box.y),
                                                  format.depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0));
      return cookies;
    }
    const std::size_t row = static_cast<std::size_t>(box.width) * 4;
    const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(connection_)) * 4 - 64;
    const int rows = std::max<int>(1, static_cast<int>(limit / row));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pixels.data());
    for (int top = 0; top < box.height; top += rows) {
      const int count = std::min(rows, box.height - top);
      cookies.push_back(xcb_put_image_checked(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w,
                                              static_cast<std::uint16_t>(count), static_cast<std::int16_t>(box.x),
                                              static_cast<std::int16_t>(box.y + top), 0, format.depth,
                                              static_cast<std::uint32_t>(row * static_cast<std::size_t>(count)),
                                              bytes + row * static_cast<std::size_t>(top)));
    }
    return cookies;
  }

  // Prepares the picture, uploads it into a new window, and swaps that window for the one on
  // screen in one step, if the picture is still wanted then.
  void show(Job& job) {
    if (!current(job) || !connect()) return;
    const std::uint32_t min_alpha = job.composited ? kComposited : kOpaqueOnly;
    const PictureShape shape = picture_shape(job.pixels, job.width, job.height, job.stride, min_alpha);
    job.rectangles = shape.bands.size();
    const bool argb = job.composited && job.argb_visual != 0;
    const Format format = format_of(argb ? job.argb_visual : screen_->root_visual);
    if (format.visual == 0 || !format.plain) {
      KADREL_OVERLAY_TRACE("the X server's pixel format is not one the overlay writes");
      return;
    }
    Upload* pixels = nullptr;
    if (!shape.box.empty()) {
      const std::size_t bytes =
          static_cast<std::size_t>(shape.box.width) * static_cast<std::size_t>(shape.box.height) * 4;
      pixels = &pixels_for(bytes);
      screen_pixels(job.pixels, job.stride, shape.box, min_alpha, pixels->data());
    }
    if (!current(job)) return;

    // Where the server composites X windows itself (a Wayland compositor over XWayland), each
    // window is a surface of its own and two windows never change in one step: the window on
    // screen takes the new picture in place. Elsewhere each picture comes in a window of its own
    // that replaces the one before (a compositor may keep a window's former shape for a while; a
    // new window's it reads whole).
    xcb_window_t window = 0;
    {
      std::lock_guard<std::mutex> held(screen_mutex_);
      if (job.in_place && argb && window_ != 0 && window_visual_ == format.visual) window = window_;
    }
    const bool fresh = window == 0;
    if (fresh) window = xcb_generate_id(connection_);
    const xcb_pixmap_t pixmap = xcb_generate_id(connection_);
    const xcb_gcontext_t gc = xcb_generate_id(connection_);
    std::vector<xcb_void_cookie_t> cookies;
    // Everything of a new window, which nobody sees before it is mapped.
    if (fresh) cookies.push_back(make_window(window, format, argb, job.place));
    const auto width = static_cast<std::uint16_t>(job.width);
    const auto height = static_cast<std::uint16_t>(job.height);
    cookies.push_back(xcb_create_pixmap_checked(connection_, format.depth, pixmap, window, width, height));
    const std::uint32_t clear = 0;
    xcb_create_gc(connection_, gc, pixmap, XCB_GC_FOREGROUND, &clear);
    // Cleared where the screen composites, so that a compositor that ignores the shape still
    // finds nothing there; elsewhere the rest lies outside the shape and is never shown.
    if (argb) {
      const xcb_rectangle_t all{0, 0, width, height};
      xcb_poly_fill_rectangle(connection_, pixmap, gc, 1, &all);
    }
    if (pixels != nullptr) {
      const auto sent = upload(*pixels, pixmap, gc, format, shape.box);
      cookies.insert(cookies.end(), sent.begin(), sent.end());
    }
    std::vector<xcb_rectangle_t> rectangles;
    rectangles.reserve(shape.bands.size());
    for (const PaintedRect& r : shape.bands) {
      rectangles.push_back({static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                            static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)});
    }
    // A window that takes each picture in place keeps the whole of its rectangle: its server
    // paints only within the shape, and pixels of the picture before left outside a smaller one
    // would stay in its surface. Its pixmap holds nothing where the picture paints nothing.
    auto reshape = [&] {
      if (job.in_place && argb) {
        return xcb_shape_mask_checked(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window, 0, 0,
                                      XCB_PIXMAP_NONE);
      }
      return xcb_shape_rectangles_checked(connection_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING,
                                          XCB_CLIP_ORDERING_YX_BANDED, window, 0, 0,
                                          static_cast<std::uint32_t>(rectangles.size()), rectangles.data());
    };
    if (fresh) {
      cookies.push_back(reshape());
      xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXMAP, &pixmap);  // the server paints it
      xcb_free_pixmap(connection_, pixmap);  // the window keeps its own reference
    }
    xcb_free_gc(connection_, gc);
    // The server has read the pixels once it has answered: the next picture may be written.
    bool refused = false;
    for (const auto& cookie : cookies) {
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        KADREL_OVERLAY_TRACE("picture refused by the X server (error %d)", error->error_code);
        refused = true;
        free(error);
      }
    }

    std::lock_guard<std::mutex> held(screen_mutex_);
    if (refused || !current(job) || (!fresh && window_ != window)) {
      if (fresh) xcb_destroy_window(connection_, window);
      else xcb_free_pixmap(connection_, pixmap);
      xcb_flush(connection_);
      return;
    }
    // No other client runs between these requests: neither a compositor nor a screen reader
    // sees the new picture beside the old one, or the window half changed.
    xcb_grab_server(connection_);
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    if (fresh) {
      xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
      xcb_map_window(connection_, window);
      if (window_ != 0) xcb_destroy_window(connection_, window_);
    } else {
      const std::uint32_t place[] = {static_cast<std::uint32_t>(job.place.x), static_cast<std::uint32_t>(job.place.y),
                                     width, height, above};
      xcb_configure_window(connection_, window,
                           XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                               XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                           place);
      (void)reshape();
      xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXMAP, &pixmap);
      xcb_free_pixmap(connection_, pixmap);
      xcb_clear_area(connection_, 0, window, 0, 0, 0, 0);  // painted anew from the new picture
    }
    xcb_ungrab_server(connection_);
    xcb_flush(connection_);
    window_ = window;
    window_visual_ = format.visual;
    window_deadline_ = job.deadline;
    shown_window_.store(window, std::memory_order_release);
    job.shown = true;
    job.window = window;
  }

  const std::size_t expected_;
  const std::string display_;
  const std::string title_;
  const std::string role_;
  const std::string wm_class_;
  const Counter withdrawals_;
  const Counter latest_;
  const std::function<void(std::unique_ptr<Job>)> done_;
  const std::function<void()> ended_;
  // The overlay's thread alone, but for the connection under screen_mutex_.
  xcb_screen_t* screen_ = nullptr;
  std::map<std::string, xcb_atom_t> atoms_;
  int shm_ = -1;  // whether shared memory reaches the server: unknown, no, yes
  std::unique_ptr<Upload> pixels_;
  xcb_shm_seg_t segment_ = 0;  // pixels_ as the server attached it
  // Under screen_mutex_, which is held only to send requests, never to wait for the server.
  std::mutex screen_mutex_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = 0;  // the window on screen
  xcb_visualid_t window_visual_ = 0;
  Deadline window_deadline_;  // its frame's end
  xcb_colormap_t colormap_ = 0;
  std::atomic<std::uint32_t> shown_window_{0};
  // The job waiting its turn.
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::unique_ptr<Job> queued_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

// Whether the X server is XWayland, whose outputs are named so.
bool xwayland(GdkDisplay* display) {
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const char* model = monitor != nullptr ? gdk_monitor_get_model(monitor) : nullptr;
    if (model != nullptr && std::string_view(model).starts_with("XWAYLAND")) return true;
  }
  return false;
}

}  // namespace

struct PresentedWindow::State : std::enable_shared_from_this<PresentedWindow::State> {
  WebKitWebView* view = nullptr;
  Options options;
  std::shared_ptr<std::atomic<std::uint64_t>> withdrawals = std::make_shared<std::atomic<std::uint64_t>>(0);
  struct Awaited {
    Json frame;
    std::uint64_t epoch = 0;
    Deadline deadline;
  };
  std::optional<Awaited> awaited;    // the frame whose report brings the next picture
  GCancellable* snapshot = nullptr;  // the snapshot being taken (owned by its job)
  guint retry_timer = 0;             // a snapshot taken again soon
  // The serial of the newest picture asked for; a new one drops the others.
  std::shared_ptr<std::atomic<std::uint64_t>> serial = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool preparing = false;            // a picture is on its way to the screen
  Place next;                        // where the next picture goes
  std::unique_ptr<ScreenLink> link;  // made with the first picture
  bool mapped = false;
  bool shown_composited = false;     // the picture on screen was made for a compositing screen
  // The picture on screen, kept while it is shown, to be made again for another kind of screen.
  struct Shown {
    cairo_surface_t* shot = nullptr;
    Place place;
    std::uint64_t epoch = 0;
    Deadline deadline;
  };
  Shown shown;
  GdkScreen* screen = nullptr;
  // Raises: at most 20 a second, then one a second later.
  std::int64_t raise_period_start = 0;
  int raises_in_period = 0;
  guint raise_timer = 0;

  ~State() {
    cancel_snapshot();
    if (raise_timer != 0) g_source_remove(raise_timer);
    if (screen != nullptr) g_signal_handlers_disconnect_by_data(screen, this);
    link.reset();  // its window goes with it
    forget_shown();
  }

  void cancel_snapshot() {
    if (retry_timer != 0) g_source_remove(retry_timer);
    retry_timer = 0;
    if (snapshot == nullptr) return;
    g_cancellable_cancel(snapshot);
    snapshot = nullptr;
  }

  // Whatever is on its way to the screen is dropped.
  void cancel_pictures() {
    cancel_snapshot();
    serial->fetch_add(1, std::memory_order_acq_rel);
    preparing = false;
  }

  void forget_shown() {
    if (shown.shot != nullptr) cairo_surface_destroy(shown.shot);
    shown = {};
  }

  bool still_wanted(std::uint64_t epoch, Deadline deadline) const { return wanted(*withdrawals, epoch, deadline); }

  void follow_screen() {
    if (screen != nullptr) return;
    screen = gdk_screen_get_default();
    if (screen == nullptr) return;
    g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer data) {
                       static_cast<State*>(data)->composited_changed();
                     }),
                     this);
  }

  // Asks WebKit for the page as it stands now, painted again with nothing where it draws
  // nothing; it goes on screen if its frame is still the one awaited when it comes.
  void take_snapshot(const Json& frame);
  // The overlay's thread, its X connection and the memory of its pictures, made once (from the
  // page's readiness on, so that the first frame finds them made).
  bool ensure_link();
  // Hands the snapshot to the overlay's thread, which puts it on screen.
  void prepare(cairo_surface_t* shot, const Place& place, std::optional<Json> frame, std::uint64_t epoch,
               Deadline deadline);
  // Back on the UI thread: what came of a picture.
  void prepared(const Job& job);

  void set_mapped(bool now) {
    if (mapped == now) return;
    mapped = now;
    if (options.on_screen_changed) options.on_screen_changed();
  }

  // Off the screen at once, and nothing on its way either; what it showed stays known.
  void take_down() {
    cancel_pictures();
    if (link) link->take_down();
    set_mapped(false);
  }

  // The page draws nothing any more: neither the picture on screen nor one on its way stays.
  void clear_picture() {
    take_down();
    forget_shown();
  }

  // The overlay's thread took the picture down at its frame's end: the screen shows nothing of
  // the overlay now, unless a newer picture came meanwhile. A picture on its way stays.
  void ended_on_screen() {
    if (!link || link->window() != 0 || !mapped) return;
    KADREL_OVERLAY_TRACE("the picture on screen reached its frame's end");
    set_mapped(false);
    forget_shown();
  }

  void withdraw() {
    KADREL_OVERLAY_TRACE("withdrawn");
    awaited.reset();
    clear_picture();
  }

  // The screen began or stopped compositing: the picture on screen is made again for it, at its
  // own place. A picture on its way is remade by itself when it comes; the frame awaited stays.
  void composited_changed() {
    const bool composited = gdk_screen_is_composited(screen);
    KADREL_OVERLAY_TRACE("the screen is composited now: %d", composited);
    if (!mapped || shown_composited == composited || preparing || shown.shot == nullptr) return;
    // Without a compositor the X server would show the ARGB window's pixels unblended: off the
    // screen until the picture is made again. An opaque picture shows right under a compositor.
    if (!composited) {
      if (link) link->take_down();
      set_mapped(false);
    }
    if (!still_wanted(shown.epoch, shown.deadline)) {
      clear_picture();
      return;
    }
    cairo_surface_t* shot = cairo_surface_reference(shown.shot);
    prepare(shot, shown.place, std::nullopt, shown.epoch, shown.deadline);
    cairo_surface_destroy(shot);
  }

  void raise() {
    if (link && mapped) link->raise();
  }
};

namespace {

struct SnapshotJob {
  std::weak_ptr<PresentedWindow::State> state;
  Json frame;
  GCancellable* cancellable = nullptr;  // owned
};

struct RetryJob {
  std::weak_ptr<PresentedWindow::State> state;
  Json frame;
};

void retry_soon(PresentedWindow::State& state, const Json& frame) {
  if (state.retry_timer != 0) return;
  // No picture, or one of the page before it laid out at its new size: the frame awaited is
  // taken again shortly, whether or not the page reports it once more.
  state.retry_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 100,
      +[](gpointer pending) -> gboolean {
        auto* retry = static_cast<RetryJob*>(pending);
        if (auto s = retry->state.lock()) {
          s->retry_timer = 0;
          if (s->awaited && s->awaited->frame == retry->frame) s->take_snapshot(retry->frame);
        }
        return G_SOURCE_REMOVE;
      },
      new RetryJob{state.weak_from_this(), frame}, +[](gpointer pending) { delete static_cast<RetryJob*>(pending); });
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  KADREL_OVERLAY_TRACE("snapshot of %s: %s %dx%d", job->frame.dump().c_str(), error != nullptr ? error->message : "taken",
                       shot != nullptr ? cairo_image_surface_get_width(shot) : 0,
                       shot != nullptr ? cairo_image_surface_get_height(shot) : 0);
  g_clear_error(&error);
  auto state = job->state.lock();
  const bool current = state && state->snapshot == job->cancellable && !g_cancellable_is_cancelled(job->cancellable);
  if (current) state->snapshot = nullptr;
  g_object_unref(job->cancellable);
  const bool usable = shot != nullptr && cairo_surface_get_type(shot) == CAIRO_SURFACE_TYPE_IMAGE &&
                      cairo_image_surface_get_format(shot) == CAIRO_FORMAT_ARGB32;
  if (!current || !state->awaited || state->awaited->frame != job->frame) {
    KADREL_OVERLAY_TRACE("snapshot of %s no longer awaited", job->frame.dump().c_str());
  } else if (!state->still_wanted(state->awaited->epoch, state->awaited->deadline)) {
    KADREL_OVERLAY_TRACE("snapshot of %s comes after its frame's end", job->frame.dump().c_str());
    state->awaited.reset();
  } else if (!usable || static_cast<std::uint32_t>(cairo_image_surface_get_width(shot)) != state->next.width ||
             static_cast<std::uint32_t>(cairo_image_surface_get_height(shot)) != state->next.height) {
    retry_soon(*state, job->frame);
  } else {
    const auto& awaited = *state->awaited;
    state->prepare(shot, state->next, awaited.frame, awaited.epoch, awaited.deadline);
  }
  if (shot != nullptr) cairo_surface_destroy(shot);
}

}  // namespace

void PresentedWindow::State::take_snapshot(const Json& frame) {
  // A later report of the same frame (a new layout) takes the place of a snapshot still running.
  cancel_snapshot();
  auto* job = new SnapshotJob{weak_from_this(), frame, g_cancellable_new()};
  snapshot = job->cancellable;
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND,
                               job->cancellable, on_snapshot, job);
}

bool PresentedWindow::State::ensure_link() {
  GdkDisplay* gdk = gdk_display_get_default();
  if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) return false;
  if (!link) {
    std::weak_ptr<State> self = weak_from_this();
    const std::string name = g_get_prgname() != nullptr ? g_get_prgname() : "kadrel";
    std::string wm_class = name;
    wm_class.push_back('\0');
    wm_class += gdk_get_program_class() != nullptr ? gdk_get_program_class() : name;
    wm_class.push_back('\0');
    const std::size_t expected = static_cast<std::size_t>(next.width) * static_cast<std::size_t>(next.height) * 4;
    link = std::make_unique<ScreenLink>(gdk_display_get_name(gdk), options.title, options.role, wm_class, withdrawals,
                                        serial, expected,
                                        [self](std::unique_ptr<Job> job) {
                                          // Its snapshot's references are dropped on the UI thread,
                                          // always queued there (an invoke could run it on the
                                          // caller's thread while the loop is idle).
                                          post_to_ui([self, job = std::shared_ptr<Job>(std::move(job))] {
                                            if (auto state = self.lock()) state->prepared(*job);
                                          });
                                        },
                                        [self] {
                                          post_to_ui([self] {
                                            if (auto state = self.lock()) state->ended_on_screen();
                                          });
                                        });
  }
  return true;
}

void PresentedWindow::State::prepare(cairo_surface_t* shot, const Place& place, std::optional<Json> frame,
                                     std::uint64_t epoch, Deadline deadline) {
  follow_screen();
  if (!ensure_link()) return;
  auto job = std::make_unique<Job>();
  job->serial = serial->fetch_add(1, std::memory_order_acq_rel) + 1;
  cairo_surface_flush(shot);
  job->shot = cairo_surface_reference(shot);
  job->pixels = cairo_image_surface_get_data(shot);
  job->width = cairo_image_surface_get_width(shot);
  job->height = cairo_image_surface_get_height(shot);
  job->stride = cairo_image_surface_get_stride(shot);
  job->place = place;
  job->frame = std::move(frame);
  job->epoch = epoch;
  job->deadline = deadline;
  job->composited = gdk_screen_is_composited(gdk_screen_get_default());
  if (job->composited) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gdk_screen_get_default())) {
      job->argb_visual = static_cast<std::uint32_t>(gdk_x11_visual_get_xvisual(rgba)->visualid);
    }
  }
  job->in_place = xwayland(gdk_display_get_default());
  job->started = g_get_monotonic_time();
  preparing = true;
  link->submit(std::move(job));
}

void PresentedWindow::State::prepared(const Job& job) {
  // What the screen shows is known first: a picture the overlay's thread put on screen just
  // before a newer request dropped it is still the one shown, as long as its window is (the
  // picture to make again if the screen changes its kind, and the mirror's fact).
  const bool on_screen = job.shown && link && link->window() == job.window;
  if (on_screen) {
    KADREL_OVERLAY_TRACE("picture on screen in window 0x%x (%s, %zu rectangles, %d ms after its snapshot)", job.window,
                         job.composited ? "with its alpha" : "opaque pixels", job.rectangles,
                         static_cast<int>((g_get_monotonic_time() - job.started) / 1000));
    if (shown.shot != job.shot) {
      forget_shown();
      shown.shot = cairo_surface_reference(job.shot);
    }
    shown.place = job.place;
    shown.epoch = job.epoch;
    shown.deadline = job.deadline;
    shown_composited = job.composited;
    if (job.frame && awaited && awaited->frame == *job.frame) awaited.reset();
    set_mapped(true);
  }
  if (job.serial != serial->load(std::memory_order_acquire)) return;  // dropped or replaced meanwhile
  preparing = false;
  if (!on_screen) {
    if (job.frame && awaited && awaited->frame == *job.frame) {
      if (still_wanted(job.epoch, job.deadline)) retry_soon(*this, *job.frame);
      else awaited.reset();
    } else if (!job.frame && !still_wanted(job.epoch, job.deadline)) {
      clear_picture();
    }
    return;
  }
  // The screen changed its kind while the picture was made: it is made again for this one.
  if (screen != nullptr && shown_composited != static_cast<bool>(gdk_screen_is_composited(screen))) composited_changed();
}

PresentedWindow::PresentedWindow(WebKitWebView* view, Options options) : state_(std::make_shared<State>()) {
  state_->view = view;
  state_->options = std::move(options);
}

PresentedWindow::~PresentedWindow() {
  // Nobody is left to tell that the window leaves the screen.
  state_->options.on_screen_changed = nullptr;
}

void PresentedWindow::move_to(std::int32_t x, std::int32_t y) {
  state_->next.x = x;
  state_->next.y = y;
}

void PresentedWindow::size_to(std::uint32_t width, std::uint32_t height) {
  state_->next.width = std::max<std::uint32_t>(1, width);
  state_->next.height = std::max<std::uint32_t>(1, height);
}

void PresentedWindow::await(Json frame, std::chrono::steady_clock::time_point until, std::uint64_t epoch) {
  State& state = *state_;
  KADREL_OVERLAY_TRACE("awaiting %s for %lld ms", frame.dump().c_str(),
                       static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  until - std::chrono::steady_clock::now())
                                                  .count()));
  // A picture of another frame would not be shown any more.
  if (!state.awaited || state.awaited->frame != frame) state.cancel_pictures();
  state.awaited = State::Awaited{std::move(frame), epoch, until};
}

Status PresentedWindow::painted(const Json& frame) {
  State& state = *state_;
  KADREL_OVERLAY_TRACE("paint report of %s, awaiting %s", frame.dump().c_str(),
                       state.awaited ? state.awaited->frame.dump().c_str() : "nothing");
  if (frame.is_null()) {
    // The page cleared its drawing (a frame it refused, or one that ended): so does the screen.
    state.clear_picture();
    return ok();
  }
  if (!state.awaited || state.awaited->frame != frame) return fail(kPaintReportUnexpected);
  state.take_snapshot(frame);
  return ok();
}

void PresentedWindow::withdraw() { state_->withdraw(); }

void PresentedWindow::page_ready() { (void)state_->ensure_link(); }

void PresentedWindow::page_lost() {
  KADREL_OVERLAY_TRACE("the page was lost");
  state_->awaited.reset();
  state_->cancel_pictures();
}

bool PresentedWindow::on_screen() const { return state_->mapped; }

unsigned long PresentedWindow::xid() const { return state_->link ? state_->link->window() : 0; }

const std::shared_ptr<std::atomic<std::uint64_t>>& PresentedWindow::withdrawals() const {
  return state_->withdrawals;
}

void PresentedWindow::restacked(unsigned long window, unsigned long above, bool mapped) {
  State& state = *state_;
  const unsigned long own = xid();
  if (own == 0 || !state.mapped || window == own) return;
  // Kept on top, the window is covered only by a window mapped after it or restacked right
  // above it.
  if (!mapped && above != own) return;
  const std::int64_t now = g_get_monotonic_time();
  if (now - state.raise_period_start >= G_USEC_PER_SEC) {
    state.raise_period_start = now;
    state.raises_in_period = 0;
  }
  if (++state.raises_in_period <= 20) {
    state.raise();
    return;
  }
  // Two programs that both insist: once more a second later, not in a loop.
  if (state.raise_timer != 0) return;
  state.raise_timer = g_timeout_add(1000, +[](gpointer data) -> gboolean {
    auto* s = static_cast<State*>(data);
    s->raise_timer = 0;
    s->raise();
    return G_SOURCE_REMOVE;
  }, &state);
}

}  // namespace kadrel::platform::linux_desktop
