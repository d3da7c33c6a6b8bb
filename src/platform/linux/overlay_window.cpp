#include "platform/linux/overlay_window.hpp"

#include <algorithm>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include "platform/linux/overlay_trace.hpp"
#include "platform/linux/screen_link.hpp"
#include "platform/linux/ui_thread.hpp"
#undef Status  // Xlib's macros clash with the project's names
#undef None

namespace kadrel::platform::linux_desktop {

namespace {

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
  bool unusable = false;             // the X server can show none of its pictures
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
  // A picture made again with its alpha once the compositor blends the windows: tries left.
  guint blend_timer = 0;
  int blend_tries = 0;

  ~State() {
    cancel_snapshot();
    if (raise_timer != 0) g_source_remove(raise_timer);
    if (blend_timer != 0) g_source_remove(blend_timer);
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

  // The overlay's thread took the picture down at its frame's end, or its connection closed with
  // it: the screen shows nothing of the overlay now, unless a newer picture came meanwhile. A
  // picture on its way stays.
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
    // The picture on screen stays until the new one replaces it in one step: an opaque picture
    // shows right under a compositor, and one with its alpha was replaced by its opaque version
    // by the overlay's thread as soon as the X server told it that the compositor is gone.
    if (!still_wanted(shown.epoch, shown.deadline)) {
      clear_picture();
      return;
    }
    cairo_surface_t* shot = cairo_surface_reference(shown.shot);
    prepare(shot, shown.place, std::nullopt, shown.epoch, shown.deadline);
    cairo_surface_destroy(shot);
  }

  // The overlay's thread replaced the picture with its alpha by its opaque version, the
  // compositor being gone: it is not made again for a screen without compositing.
  void went_opaque(std::uint32_t window) {
    if (!link || link->window() != window) return;  // a newer picture came meanwhile
    KADREL_OVERLAY_TRACE("the picture on screen shows its opaque pixels alone");
    shown_composited = false;
  }

  void raise() {
    if (link && mapped) link->raise();
  }

  // The overlay's thread found that the X server can show no picture of it: no snapshot is taken
  // for it any more, and the shell tells the core.
  void screen_unusable() {
    if (unusable) return;
    KADREL_OVERLAY_TRACE("the screen can show no picture of the overlay");
    unusable = true;
    awaited.reset();
    cancel_pictures();
    if (options.on_screen_changed) options.on_screen_changed();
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
    ScreenLink::Options link_options;
    link_options.display = gdk_display_get_name(gdk);
    link_options.title = options.title;
    link_options.role = options.role;
    link_options.wm_class = std::move(wm_class);
    link_options.withdrawals = withdrawals;
    link_options.latest = serial;
    link_options.expected = static_cast<std::size_t>(next.width) * static_cast<std::size_t>(next.height) * 4;
    link_options.done = [self](std::unique_ptr<Job> job) {
      // Its snapshot's references are dropped on the UI thread, always queued there (an invoke
      // could run it on the caller's thread while the loop is idle).
      post_to_ui([self, job = std::shared_ptr<Job>(std::move(job))] {
        if (auto state = self.lock()) state->prepared(*job);
      });
    };
    link_options.left_screen = [self] {
      post_to_ui([self] {
        if (auto state = self.lock()) state->ended_on_screen();
      });
    };
    link_options.unusable = [self] {
      post_to_ui([self] {
        if (auto state = self.lock()) state->screen_unusable();
      });
    };
    link_options.went_opaque = [self](std::uint32_t window) {
      post_to_ui([self, window] {
        if (auto state = self.lock()) state->went_opaque(window);
      });
    };
    link = std::make_unique<ScreenLink>(std::move(link_options));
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
  // before a newer request dropped it is still the one shown, as long as its window is, or the
  // window of its opaque version that replaced it (the picture to make again if the screen
  // changes its kind, and the mirror's fact).
  const bool on_screen = job.shown && link && link->shows_picture_of(job.window);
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
    shown_composited = job.composited && !job.opaque_instead;
    if (!job.opaque_instead) blend_tries = 0;
    if (job.frame && awaited && awaited->frame == *job.frame) awaited.reset();
    set_mapped(true);
  }
  if (job.serial != serial->load(std::memory_order_acquire)) return;  // dropped or replaced meanwhile
  preparing = false;
  if (!on_screen) {
    if (job.frame && awaited && awaited->frame == *job.frame) {
      // A picture the screen refused is not taken again and again: the next frame tries anew.
      if (!job.refused && still_wanted(job.epoch, job.deadline)) {
        retry_soon(*this, *job.frame);
      } else {
        KADREL_OVERLAY_TRACE("picture of %s %s", job.frame->dump().c_str(),
                             job.refused ? "refused by the screen" : "no longer wanted");
        awaited.reset();
      }
    } else if (!job.frame && !still_wanted(job.epoch, job.deadline)) {
      clear_picture();
    }
    return;
  }
  // The compositor does not blend the windows yet: the picture is made again with its alpha a
  // little later, for a few seconds at most (the opaque pixels show right meanwhile).
  if (job.opaque_instead) {
    if (blend_timer == 0 && ++blend_tries <= 40) {
      blend_timer = g_timeout_add(100, +[](gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        s->blend_timer = 0;
        s->composited_changed();
        return G_SOURCE_REMOVE;
      }, this);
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
  if (state.unusable) {
    // No snapshot for a screen that would refuse it: the frame is forgotten.
    state.awaited.reset();
    return ok();
  }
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

bool PresentedWindow::screen_unusable() const { return state_->unusable; }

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
