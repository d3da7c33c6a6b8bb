#include "platform/linux/overlay_window.hpp"

#include <unistd.h>

#include <algorithm>

#include <cairo-xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

// Last: Xlib's macros (Status, None, Window) clash with the project's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#undef Status

namespace kadrel::platform::linux_desktop {

// What the overlay does, for whoever runs with G_MESSAGES_DEBUG=kadrel-overlay.
#define KADREL_OVERLAY_TRACE(...) g_log("kadrel-overlay", G_LOG_LEVEL_DEBUG, __VA_ARGS__)

OpaquePicture opaque_picture(const unsigned char* data, int width, int height, int stride) {
  OpaquePicture out;
  if (data == nullptr || width <= 0 || height <= 0 || stride < width * 4) return out;
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
  // The spans of the band being built: rows with the same spans make one band.
  std::vector<std::pair<int, int>> band;
  std::vector<std::pair<int, int>> row_spans;
  int band_top = 0;
  auto close_band = [&](int bottom) {
    for (const auto& [left, right] : band) out.shape.push_back({left, band_top, right - left, bottom - band_top});
  };
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    std::uint32_t* kept = out.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    row_spans.clear();
    int start = -1;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t pixel = row[x];
      const std::uint32_t alpha = pixel >> 24;
      if (alpha >= 128) {
        // Premultiplied colour back to its own: c * 255 / alpha, rounded.
        auto own = [alpha](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + alpha / 2) / alpha); };
        kept[x] = 0xFF000000u | (own((pixel >> 16) & 0xFF) << 16) | (own((pixel >> 8) & 0xFF) << 8) | own(pixel & 0xFF);
        if (start < 0) start = x;
      } else if (start >= 0) {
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
  return out;
}

namespace {

struct Place {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

}  // namespace

struct PresentedWindow::State : std::enable_shared_from_this<PresentedWindow::State> {
  WebKitWebView* view = nullptr;
  Options options;
  std::optional<Json> awaited;       // the frame whose report brings the next picture
  GCancellable* snapshot = nullptr;  // the snapshot being taken (owned by its job)
  guint retry_timer = 0;             // a snapshot taken again soon
  Place next;                        // where the next picture goes
  // The on-screen window.
  Display* display = nullptr;
  ::Window window = 0;
  Visual* visual = nullptr;
  int depth = 0;
  Colormap colormap = 0;  // its own, for the ARGB visual
  bool argb = false;      // made for a compositing screen
  bool mapped = false;
  cairo_surface_t* picture = nullptr;  // the snapshot on screen, kept while it is shown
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
    if (picture != nullptr) cairo_surface_destroy(picture);
  }

  void cancel_snapshot() {
    if (retry_timer != 0) g_source_remove(retry_timer);
    retry_timer = 0;
    if (snapshot == nullptr) return;
    g_cancellable_cancel(snapshot);
    snapshot = nullptr;
  }

  // Asks WebKit for the page as it stands now, painted again with nothing where it draws
  // nothing; it goes on screen if `frame` is still the one awaited when it comes.
  void take_snapshot(const Json& frame);

  void set_mapped(bool now) {
    if (mapped == now) return;
    mapped = now;
    if (options.on_screen_changed) options.on_screen_changed();
  }

  void drop_window() {
    if (window == 0) return;
    KADREL_OVERLAY_TRACE("window 0x%lx dropped", window);
    GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_push(gdk);
    XDestroyWindow(display, window);
    if (colormap != 0) XFreeColormap(display, colormap);
    XFlush(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_pop_ignored(gdk);
    window = 0;
    colormap = 0;
    set_mapped(false);
  }

  // Ends the error trap of what was just asked of the X server; a refusal drops the window,
  // which is made again for the next picture.
  bool accepted_by_server(GdkDisplay* gdk, const char* what) {
    XFlush(display);
    const int error = gdk_x11_display_error_trap_pop(gdk);
    if (error == 0) return true;
    KADREL_OVERLAY_TRACE("%s refused by the X server (error %d)", what, error);
    drop_window();
    return false;
  }

  void set_text_property(const char* name, const char* type, const std::string& value) {
    XChangeProperty(display, window, XInternAtom(display, name, False), XInternAtom(display, type, False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
  }

  // The window, made for the screen as it is: unmanaged, never focused, out of every list, and
  // with an empty input shape, so that every click and movement goes to the window beneath.
  bool ensure_window(bool composited) {
    if (window != 0 && argb == composited) return true;
    drop_window();
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) return false;
    display = GDK_DISPLAY_XDISPLAY(gdk);
    const int number = DefaultScreen(display);
    const ::Window root = RootWindow(display, number);
    visual = DefaultVisual(display, number);
    depth = DefaultDepth(display, number);
    XSetWindowAttributes attributes{};
    unsigned long mask = CWOverrideRedirect | CWBackPixmap | CWBorderPixel;
    attributes.override_redirect = True;
    attributes.background_pixmap = 0;  // none: nothing is painted before the picture
    attributes.border_pixel = 0;
    argb = false;
    if (composited) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gdk_screen_get_default())) {
        visual = gdk_x11_visual_get_xvisual(rgba);
        depth = gdk_visual_get_depth(rgba);
        colormap = XCreateColormap(display, root, visual, AllocNone);
        attributes.colormap = colormap;
        mask |= CWColormap;
        argb = true;
      }
    }
    gdk_x11_display_error_trap_push(gdk);
    window = XCreateWindow(display, root, next.x, next.y, next.width, next.height, 0, depth, InputOutput, visual, mask,
                           &attributes);
    XClassHint class_hint{};
    std::string name = g_get_prgname() != nullptr ? g_get_prgname() : "kadrel";
    std::string klass = gdk_get_program_class() != nullptr ? gdk_get_program_class() : name;
    class_hint.res_name = name.data();
    class_hint.res_class = klass.data();
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    Xutf8SetWMProperties(display, window, options.title.c_str(), options.title.c_str(), nullptr, 0, nullptr, &hints,
                         &class_hint);
    set_text_property("_NET_WM_NAME", "UTF8_STRING", options.title);
    set_text_property("WM_WINDOW_ROLE", "STRING", options.role);
    // Compositors give drag icons neither shadow nor fading.
    Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DND", False);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
    Atom states[] = {XInternAtom(display, "_NET_WM_STATE_ABOVE", False),
                     XInternAtom(display, "_NET_WM_STATE_SKIP_TASKBAR", False),
                     XInternAtom(display, "_NET_WM_STATE_SKIP_PAGER", False)};
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states), 3);
    long pid = static_cast<long>(::getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    if (!accepted_by_server(gdk, "window")) return false;
    KADREL_OVERLAY_TRACE("window 0x%lx made (%s)", window, argb ? "ARGB" : "default visual");
    if (screen == nullptr) {
      screen = gdk_screen_get_default();
      g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer data) {
                         auto* state = static_cast<State*>(data);
                         KADREL_OVERLAY_TRACE("the screen is composited now: %d", gdk_screen_is_composited(state->screen));
                         // A picture made for the other kind of screen would show black or
                         // unshaped: it is made again for this one.
                         if (state->mapped && state->picture != nullptr) {
                           cairo_surface_t* picture = cairo_surface_reference(state->picture);
                           if (!state->present(picture)) state->withdraw();
                           cairo_surface_destroy(picture);
                         }
                       }),
                       this);
    }
    return true;
  }

  // Shows the snapshot: a pixmap of the window's depth painted with it, then place, shape and
  // picture changed in one step. False when the snapshot does not fit the place asked (the page
  // had not laid out at its new size yet): its next report brings another.
  bool present(cairo_surface_t* shot) {
    if (shot == nullptr || cairo_surface_get_type(shot) != CAIRO_SURFACE_TYPE_IMAGE ||
        cairo_image_surface_get_format(shot) != CAIRO_FORMAT_ARGB32) {
      return false;
    }
    cairo_surface_flush(shot);
    const int width = cairo_image_surface_get_width(shot);
    const int height = cairo_image_surface_get_height(shot);
    if (static_cast<std::uint32_t>(width) != next.width ||
        static_cast<std::uint32_t>(height) != next.height) {
      KADREL_OVERLAY_TRACE("snapshot %dx%d, window %ux%u: not shown", width, height, next.width, next.height);
      return false;
    }
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) return false;
    const bool composited = gdk_screen_is_composited(gdk_screen_get_default());
    if (!ensure_window(composited)) return false;

    OpaquePicture flat;
    cairo_surface_t* source = shot;
    if (!argb) {
      flat = opaque_picture(cairo_image_surface_get_data(shot), width, height, cairo_image_surface_get_stride(shot));
      source = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(flat.pixels.data()),
                                                   CAIRO_FORMAT_ARGB32, width, height, width * 4);
    }
    gdk_x11_display_error_trap_push(gdk);
    const Pixmap pixmap = XCreatePixmap(display, window, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                        static_cast<unsigned>(depth));
    cairo_surface_t* target = cairo_xlib_surface_create(display, pixmap, visual, width, height);
    cairo_t* cr = cairo_create(target);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    cairo_surface_destroy(target);
    if (source != shot) cairo_surface_destroy(source);

    std::vector<XRectangle> shape;
    shape.reserve(flat.shape.size());
    for (const PaintedRect& rect : flat.shape) {
      shape.push_back({static_cast<short>(rect.x), static_cast<short>(rect.y), static_cast<unsigned short>(rect.width),
                       static_cast<unsigned short>(rect.height)});
    }
    // No other client runs between these requests: neither a compositor nor a screen reader
    // sees the window with the new shape and the old picture, or at its new place with the old.
    XGrabServer(display);
    XMoveResizeWindow(display, window, next.x, next.y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (argb) {
      XShapeCombineMask(display, window, ShapeBounding, 0, 0, 0, ShapeSet);  // the whole window
    } else {
      XShapeCombineRectangles(display, window, ShapeBounding, 0, 0, shape.data(), static_cast<int>(shape.size()),
                              ShapeSet, YXBanded);
    }
    XSetWindowBackgroundPixmap(display, window, pixmap);  // the server paints it, exposures too
    if (mapped) {
      XClearWindow(display, window);
      XRaiseWindow(display, window);
    } else {
      XMapRaised(display, window);
    }
    XUngrabServer(display);
    XFreePixmap(display, pixmap);  // the window keeps its own reference
    if (!accepted_by_server(gdk, "picture")) return false;
    KADREL_OVERLAY_TRACE("picture on screen in window 0x%lx (%s)", window, argb ? "with its alpha" : "shaped");
    if (picture != shot) {
      if (picture != nullptr) cairo_surface_destroy(picture);
      picture = cairo_surface_reference(shot);
    }
    set_mapped(true);
    return true;
  }

  void withdraw() {
    KADREL_OVERLAY_TRACE("withdrawn");
    awaited.reset();
    cancel_snapshot();
    if (picture != nullptr) {
      cairo_surface_destroy(picture);
      picture = nullptr;
    }
    if (window == 0) return;
    GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_push(gdk);
    XUnmapWindow(display, window);
    // The picture goes with the window's content: nothing of it can come back on a later map.
    XSetWindowBackgroundPixmap(display, window, 0);
    XFlush(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_pop_ignored(gdk);
    set_mapped(false);
  }

  void raise() {
    if (window == 0 || !mapped) return;
    GdkDisplay* gdk = gdk_x11_lookup_xdisplay(display);
    if (gdk != nullptr) gdk_x11_display_error_trap_push(gdk);
    XRaiseWindow(display, window);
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
  if (!current || !state->awaited || *state->awaited != job->frame) {
    KADREL_OVERLAY_TRACE("snapshot of %s no longer awaited", job->frame.dump().c_str());
  } else if (shot != nullptr && state->present(shot)) {
    state->awaited.reset();
  } else if (state->retry_timer == 0) {
    // No picture, or one of the page before it laid out at its new size: the frame awaited
    // is taken again shortly, whether or not the page reports it once more.
    state->retry_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 100,
        +[](gpointer pending) -> gboolean {
          auto* retry = static_cast<RetryJob*>(pending);
          if (auto s = retry->state.lock()) {
            s->retry_timer = 0;
            if (s->awaited && *s->awaited == retry->frame) s->take_snapshot(retry->frame);
          }
          return G_SOURCE_REMOVE;
        },
        new RetryJob{state, job->frame}, +[](gpointer pending) { delete static_cast<RetryJob*>(pending); });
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

PresentedWindow::PresentedWindow(WebKitWebView* view, Options options) : state_(std::make_shared<State>()) {
  state_->view = view;
  state_->options = std::move(options);
}

PresentedWindow::~PresentedWindow() = default;

void PresentedWindow::move_to(std::int32_t x, std::int32_t y) {
  state_->next.x = x;
  state_->next.y = y;
}

void PresentedWindow::size_to(std::uint32_t width, std::uint32_t height) {
  state_->next.width = std::max<std::uint32_t>(1, width);
  state_->next.height = std::max<std::uint32_t>(1, height);
}

void PresentedWindow::await(Json frame) {
  KADREL_OVERLAY_TRACE("awaiting %s", frame.dump().c_str());
  // A snapshot of another frame would not be shown any more.
  if (!state_->awaited || *state_->awaited != frame) state_->cancel_snapshot();
  state_->awaited = std::move(frame);
}

Status PresentedWindow::painted(const Json& frame) {
  State& state = *state_;
  KADREL_OVERLAY_TRACE("paint report of %s, awaiting %s", frame.dump().c_str(),
                       state.awaited ? state.awaited->dump().c_str() : "nothing");
  if (!state.awaited || *state.awaited != frame) return fail(kPaintReportUnexpected);
  state.take_snapshot(frame);
  return ok();
}

void PresentedWindow::withdraw() { state_->withdraw(); }

void PresentedWindow::page_lost() {
  KADREL_OVERLAY_TRACE("page lost");
  state_->awaited.reset();
  state_->cancel_snapshot();
}

bool PresentedWindow::on_screen() const { return state_->mapped; }

unsigned long PresentedWindow::xid() const { return state_->window; }

void PresentedWindow::restacked(unsigned long window, unsigned long above, bool mapped) {
  State& state = *state_;
  if (state.window == 0 || !state.mapped || window == state.window) return;
  // Kept on top, the window is covered only by a window mapped after it or restacked right
  // above it.
  if (!mapped && above != state.window) return;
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
