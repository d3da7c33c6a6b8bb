#include "platform/linux/overlay_window.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <cairo-xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <webkit2/webkit2.h>

// Last: Xlib's macros (Status, None, Window) clash with the project's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#undef Status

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
    return true;
  }
  void keep(std::size_t bytes) { own_.resize((bytes + 3) / 4); }
  std::uint32_t* data() { return shared_ != nullptr ? static_cast<std::uint32_t*>(shared_) : own_.data(); }
  bool shared() const { return shared_ != nullptr; }
  int id() const { return id_; }

 private:
  int id_ = -1;
  void* shared_ = nullptr;
  std::vector<std::uint32_t> own_;
};

// A picture on its way to the screen. Made on the UI thread, prepared on a worker, put on screen
// back on the UI thread if it is still wanted then.
struct Job {
  std::weak_ptr<PresentedWindow::State> state;
  std::uint64_t serial = 0;
  cairo_surface_t* shot = nullptr;  // a reference of its own
  Place place;
  std::optional<Json> frame;        // the frame awaited it brings; none: the picture on screen again
  std::uint64_t epoch = 0;          // the withdrawals counted when its frame was awaited
  Deadline deadline;                // never on screen from then on
  bool composited = false;          // prepared for a compositing screen
  bool share = false;               // prepare it in shared memory
  gint64 started = 0;
  // Prepared:
  PictureShape shape;
  Upload upload;
  ~Job() {
    if (shot != nullptr) cairo_surface_destroy(shot);
  }
};

void prepare_job(Job& job) {
  const unsigned char* data = cairo_image_surface_get_data(job.shot);
  const int width = cairo_image_surface_get_width(job.shot);
  const int height = cairo_image_surface_get_height(job.shot);
  const int stride = cairo_image_surface_get_stride(job.shot);
  const std::uint32_t min_alpha = job.composited ? kComposited : kOpaqueOnly;
  job.shape = picture_shape(data, width, height, stride, min_alpha);
  if (job.shape.box.empty()) return;
  const std::size_t bytes =
      static_cast<std::size_t>(job.shape.box.width) * static_cast<std::size_t>(job.shape.box.height) * 4;
  if (!job.share || !job.upload.share(bytes)) job.upload.keep(bytes);
  screen_pixels(data, stride, job.shape.box, min_alpha, job.upload.data());
}

// Whether the X server takes our pixels as they are: 32 bits a pixel, 0x00RRGGBB or 0xAARRGGBB
// in the machine's byte order.
bool plain_pixels(Display* display, Visual* visual, int depth) {
  if (visual == nullptr || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) {
    return false;
  }
  const int native = std::endian::native == std::endian::little ? LSBFirst : MSBFirst;
  if (ImageByteOrder(display) != native) return false;
  int count = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
  bool found = false;
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) found = formats[i].bits_per_pixel == 32;
  }
  if (formats != nullptr) XFree(formats);
  return found;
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
  std::uint64_t job_serial = 0;      // the picture being prepared; a new serial drops it
  bool preparing = false;
  Place next;                        // where the next picture goes
  // The on-screen window.
  struct XWin {
    ::Window id = 0;
    Visual* visual = nullptr;
    int depth = 0;
    bool argb = false;  // made for a compositing screen, with the ARGB visual
  };
  Display* display = nullptr;
  XWin window;
  Colormap argb_colormap = 0;  // the ARGB visual's, made once
  bool mapped = false;
  int shm = -1;  // whether shared memory reaches the server: unknown, no, yes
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
    drop_window();
    if (argb_colormap != 0) {
      if (GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display)) {
        gdk_x11_display_error_trap_push(gdk);
        XFreeColormap(display, argb_colormap);
        XFlush(display);
        gdk_x11_display_error_trap_pop_ignored(gdk);
      }
    }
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
    ++job_serial;
    preparing = false;
  }

  void forget_shown() {
    if (shown.shot != nullptr) cairo_surface_destroy(shown.shot);
    shown = {};
  }

  // Whether a picture for that request may still reach the screen.
  bool still_wanted(std::uint64_t epoch, Deadline deadline) const {
    return withdrawals->load(std::memory_order_acquire) == epoch && std::chrono::steady_clock::now() < deadline;
  }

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
  // Prepares the snapshot for the screen on a worker; put on screen when it comes back.
  void prepare(cairo_surface_t* shot, const Place& place, std::optional<Json> frame, std::uint64_t epoch,
               Deadline deadline);
  void prepared(std::unique_ptr<Job> job);

  void set_mapped(bool now) {
    if (mapped == now) return;
    mapped = now;
    if (options.on_screen_changed) options.on_screen_changed();
  }

  void drop_window() {
    if (window.id == 0) return;
    KADREL_OVERLAY_TRACE("window 0x%lx dropped", window.id);
    GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_push(gdk);
    XDestroyWindow(display, window.id);
    XFlush(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_pop_ignored(gdk);
    window = {};
    set_mapped(false);
  }

  // Whether the X server reads our shared memory (a local server with MIT-SHM): tried once.
  bool shared_memory_reaches_server(GdkDisplay* gdk) {
    if (shm >= 0) return shm == 1;
    shm = 0;
    Display* x = GDK_DISPLAY_XDISPLAY(gdk);
    if (!XShmQueryExtension(x)) return false;
    Upload probe;
    if (!probe.share(4096)) return false;
    XShmSegmentInfo info{};
    info.shmid = probe.id();
    info.shmaddr = reinterpret_cast<char*>(probe.data());
    info.readOnly = True;
    gdk_x11_display_error_trap_push(gdk);
    XShmAttach(x, &info);
    XSync(x, False);
    XShmDetach(x, &info);
    if (gdk_x11_display_error_trap_pop(gdk) == 0) shm = 1;
    KADREL_OVERLAY_TRACE("shared memory %s", shm == 1 ? "reaches the X server" : "refused");
    return shm == 1;
  }

  void set_text_property(::Window id, const char* name, const char* type, const std::string& value) {
    XChangeProperty(display, id, XInternAtom(display, name, False), XInternAtom(display, type, False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
  }

  // A window for the screen as it is, unmapped: unmanaged, never focused, out of every list, and
  // with an empty input shape, so that every click and movement goes to the window beneath.
  // Inside the caller's error trap.
  XWin make_window(bool composited, const Place& place) {
    const int number = DefaultScreen(display);
    const ::Window root = RootWindow(display, number);
    XWin made{0, DefaultVisual(display, number), DefaultDepth(display, number), false};
    XSetWindowAttributes attributes{};
    unsigned long mask = CWOverrideRedirect | CWBackPixmap | CWBorderPixel;
    attributes.override_redirect = True;
    attributes.background_pixmap = 0;  // none: nothing is painted before the picture
    attributes.border_pixel = 0;
    if (composited) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gdk_screen_get_default())) {
        made.visual = gdk_x11_visual_get_xvisual(rgba);
        made.depth = gdk_visual_get_depth(rgba);
        if (argb_colormap == 0) argb_colormap = XCreateColormap(display, root, made.visual, AllocNone);
        attributes.colormap = argb_colormap;
        mask |= CWColormap;
        made.argb = true;
      }
    }
    made.id = XCreateWindow(display, root, place.x, place.y, place.width, place.height, 0, made.depth, InputOutput,
                            made.visual, mask, &attributes);
    XClassHint class_hint{};
    std::string name = g_get_prgname() != nullptr ? g_get_prgname() : "kadrel";
    std::string klass = gdk_get_program_class() != nullptr ? gdk_get_program_class() : name;
    class_hint.res_name = name.data();
    class_hint.res_class = klass.data();
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    Xutf8SetWMProperties(display, made.id, options.title.c_str(), options.title.c_str(), nullptr, 0, nullptr, &hints,
                         &class_hint);
    set_text_property(made.id, "_NET_WM_NAME", "UTF8_STRING", options.title);
    set_text_property(made.id, "WM_WINDOW_ROLE", "STRING", options.role);
    // Compositors give drag icons neither shadow nor fading.
    Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DND", False);
    XChangeProperty(display, made.id, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    Atom states[] = {XInternAtom(display, "_NET_WM_STATE_ABOVE", False),
                     XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
                     XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False)};
    XChangeProperty(display, made.id, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states), 3);
    long pid = static_cast<long>(::getpid());
    XChangeProperty(display, made.id, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XShapeCombineRectangles(display, made.id, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    KADREL_OVERLAY_TRACE("window 0x%lx made (%s)", made.id, made.argb ? "ARGB" : "default visual");
    return made;
  }

  // The prepared picture into a new pixmap of the window's depth. Only its box is uploaded: the
  // rest lies outside the window's shape. Where the screen composites, the pixmap is cleared
  // first, so that a compositor that ignores the shape still finds nothing there.
  Pixmap fill_pixmap(Job& job, const XWin& target, int width, int height) {
    const Pixmap pixmap = XCreatePixmap(display, target.id, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        static_cast<unsigned>(target.depth));
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    if (target.argb) {
      XSetForeground(display, gc, 0);
      XFillRectangle(display, pixmap, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    }
    const PaintedRect& box = job.shape.box;
    const bool plain = plain_pixels(display, target.visual, target.depth);
    if (!box.empty()) {
      char* data = reinterpret_cast<char*>(job.upload.data());
      const auto w = static_cast<unsigned>(box.width);
      const auto h = static_cast<unsigned>(box.height);
      const auto depth = static_cast<unsigned>(target.depth);
      if (plain && job.upload.shared()) {
        XShmSegmentInfo info{};
        info.shmid = job.upload.id();
        info.shmaddr = data;
        info.readOnly = True;
        XShmAttach(display, &info);
        XImage* image = XShmCreateImage(display, target.visual, depth, ZPixmap, data, &info, w, h);
        if (image != nullptr) {
          XShmPutImage(display, pixmap, gc, image, 0, 0, box.x, box.y, w, h, False);
          image->data = nullptr;
          XDestroyImage(image);
        }
        // In order after the upload; the segment itself stays ours until the server replied.
        XShmDetach(display, &info);
      } else if (plain) {
        XImage* image = XCreateImage(display, target.visual, depth, ZPixmap, 0, data, w, h, 32, box.width * 4);
        if (image != nullptr) {
          XPutImage(display, pixmap, gc, image, 0, 0, box.x, box.y, w, h);
          image->data = nullptr;
          XDestroyImage(image);
        }
      } else {
        // A server of another pixel format: cairo converts.
        cairo_surface_t* source = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(data),
                                                                      CAIRO_FORMAT_ARGB32, box.width, box.height,
                                                                      box.width * 4);
        cairo_surface_t* drawn = cairo_xlib_surface_create(display, pixmap, target.visual, width, height);
        cairo_t* cr = cairo_create(drawn);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, source, box.x, box.y);
        cairo_rectangle(cr, box.x, box.y, box.width, box.height);
        cairo_fill(cr);
        cairo_destroy(cr);
        cairo_surface_flush(drawn);
        cairo_surface_destroy(drawn);
        cairo_surface_destroy(source);
      }
    }
    XFreeGC(display, gc);
    return pixmap;
  }

  // Shows the prepared picture: place, shape and picture changed in one step. Where the screen
  // composites, each picture comes in a window of its own that replaces the one before in that
  // step (a compositor may keep a window's former shape for a while; a new window's it reads
  // whole); elsewhere the X server itself changes the shape with the picture.
  bool present(Job& job) {
    const int width = cairo_image_surface_get_width(job.shot);
    const int height = cairo_image_surface_get_height(job.shot);
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) return false;
    display = GDK_DISPLAY_XDISPLAY(gdk);
    gdk_x11_display_error_trap_push(gdk);
    const bool renew = window.id == 0 || window.argb != job.composited || job.composited;
    const XWin target = renew ? make_window(job.composited, job.place) : window;
    const Pixmap pixmap = fill_pixmap(job, target, width, height);
    std::vector<XRectangle> shape;
    shape.reserve(job.shape.bands.size());
    for (const PaintedRect& rect : job.shape.bands) {
      shape.push_back({static_cast<short>(rect.x), static_cast<short>(rect.y), static_cast<unsigned short>(rect.width),
                       static_cast<unsigned short>(rect.height)});
    }
    // No other client runs between these requests: neither a compositor nor a screen reader
    // sees the window with the new shape and the old picture, or at its new place with the old.
    XGrabServer(display);
    XMoveResizeWindow(display, target.id, job.place.x, job.place.y, static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
    XShapeCombineRectangles(display, target.id, ShapeBounding, 0, 0, shape.data(), static_cast<int>(shape.size()),
                            ShapeSet, YXBanded);
    XSetWindowBackgroundPixmap(display, target.id, pixmap);  // the server paints it, exposures too
    if (!renew && mapped) {
      XClearWindow(display, target.id);
      XRaiseWindow(display, target.id);
    } else {
      XMapRaised(display, target.id);
    }
    if (renew && window.id != 0) XDestroyWindow(display, window.id);
    XUngrabServer(display);
    XFreePixmap(display, pixmap);  // the window keeps its own reference
    // The server has read the upload once it has answered.
    XFlush(display);
    const int error = gdk_x11_display_error_trap_pop(gdk);
    if (renew) window = target;
    if (error != 0) {
      KADREL_OVERLAY_TRACE("picture refused by the X server (error %d)", error);
      drop_window();  // made again for the next picture
      return false;
    }
    KADREL_OVERLAY_TRACE("picture on screen in window 0x%lx (%s, %zu rectangles, %d ms after its snapshot)", window.id,
                         window.argb ? "with its alpha" : "opaque pixels", shape.size(),
                         static_cast<int>((g_get_monotonic_time() - job.started) / 1000));
    if (shown.shot != job.shot) {
      forget_shown();
      shown.shot = cairo_surface_reference(job.shot);
    }
    shown.place = job.place;
    shown.epoch = job.epoch;
    shown.deadline = job.deadline;
    set_mapped(true);
    return true;
  }

  // Off the screen now; what it showed stays known.
  void unmap() {
    if (window.id == 0 || !mapped) return;
    GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_push(gdk);
    XUnmapWindow(display, window.id);
    // The picture goes with the window's content: nothing of it can come back on a later map.
    XSetWindowBackgroundPixmap(display, window.id, 0);
    XFlush(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_pop_ignored(gdk);
    set_mapped(false);
  }

  // The page draws nothing any more: neither the picture on screen nor one on its way stays.
  void clear_picture() {
    cancel_pictures();
    unmap();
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
    if (!mapped || window.id == 0 || window.argb == composited) return;
    // Without a compositor the X server would show the ARGB window's pixels unblended: off the
    // screen until the picture is made again. An opaque picture shows right under a compositor.
    if (!composited) unmap();
    if (preparing || shown.shot == nullptr) return;
    if (!still_wanted(shown.epoch, shown.deadline)) {
      clear_picture();
      return;
    }
    prepare(shown.shot, shown.place, std::nullopt, shown.epoch, shown.deadline);
  }

  void raise() {
    if (window.id == 0 || !mapped) return;
    GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_push(gdk);
    XRaiseWindow(display, window.id);
    XFlush(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_pop_ignored(gdk);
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

// The task's data: the job, taken back by whoever ends it.
struct Held {
  std::unique_ptr<Job> job;
};

void prepare_in_thread(GTask*, gpointer, gpointer data, GCancellable*) { prepare_job(*static_cast<Held*>(data)->job); }

void on_prepared(GObject*, GAsyncResult* result, gpointer) {
  std::unique_ptr<Job> job = std::move(static_cast<Held*>(g_task_get_task_data(G_TASK(result)))->job);
  if (!job) return;
  if (auto state = job->state.lock()) state->prepared(std::move(job));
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

void PresentedWindow::State::prepare(cairo_surface_t* shot, const Place& place, std::optional<Json> frame,
                                     std::uint64_t epoch, Deadline deadline) {
  follow_screen();
  GdkDisplay* gdk = gdk_display_get_default();
  if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) return;
  auto job = std::make_unique<Job>();
  job->state = weak_from_this();
  job->serial = ++job_serial;
  cairo_surface_flush(shot);
  job->shot = cairo_surface_reference(shot);
  job->place = place;
  job->frame = std::move(frame);
  job->epoch = epoch;
  job->deadline = deadline;
  job->composited = gdk_screen_is_composited(gdk_screen_get_default());
  job->share = shared_memory_reaches_server(gdk);
  job->started = g_get_monotonic_time();
  preparing = true;
  GTask* task = g_task_new(nullptr, nullptr, on_prepared, nullptr);
  g_task_set_task_data(task, new Held{std::move(job)}, [](gpointer data) { delete static_cast<Held*>(data); });
  g_task_run_in_thread(task, prepare_in_thread);
  g_object_unref(task);
}

void PresentedWindow::State::prepared(std::unique_ptr<Job> job) {
  if (job->serial != job_serial) return;  // dropped or replaced meanwhile
  preparing = false;
  if (job->frame && (!awaited || awaited->frame != *job->frame)) return;
  if (!still_wanted(job->epoch, job->deadline)) {
    KADREL_OVERLAY_TRACE("picture prepared after its frame's end");
    if (job->frame) awaited.reset();
    if (!job->frame) clear_picture();
    return;
  }
  // The screen changed its kind while the picture was prepared: it is made again for this one.
  if (job->composited != static_cast<bool>(gdk_screen_is_composited(gdk_screen_get_default()))) {
    prepare(job->shot, job->place, job->frame, job->epoch, job->deadline);
    return;
  }
  if (!present(*job)) {
    if (job->frame) retry_soon(*this, *job->frame);
    return;
  }
  if (job->frame) awaited.reset();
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

void PresentedWindow::page_lost() {
  KADREL_OVERLAY_TRACE("the page was lost");
  state_->awaited.reset();
  state_->cancel_pictures();
}

bool PresentedWindow::on_screen() const { return state_->mapped; }

unsigned long PresentedWindow::xid() const { return state_->window.id; }

const std::shared_ptr<std::atomic<std::uint64_t>>& PresentedWindow::withdrawals() const {
  return state_->withdrawals;
}

void PresentedWindow::restacked(unsigned long window, unsigned long above, bool mapped) {
  State& state = *state_;
  if (state.window.id == 0 || !state.mapped || window == state.window.id) return;
  // Kept on top, the window is covered only by a window mapped after it or restacked right
  // above it.
  if (!mapped && above != state.window.id) return;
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
