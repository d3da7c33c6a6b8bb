#pragma once
// The overlay's side of the X server: the X code of the guidance overlay's pictures, run by a
// thread of its own (the overlay thread) on a connection of its own, so that nothing of it waits
// for the X server on the UI thread.
//
// The overlay thread prepares each picture (the pixels the screen shows and their shape),
// uploads it into a new window and swaps that window for the one on screen in one step under a
// server grab; it also takes the window down by itself at its frame's end, however late the UI
// thread comes to it. Four calls cross from other threads into it, none of which waits for the X
// server: submit() (a picture to show), take_down() and raise() (asked by the UI thread), and
// window() (which window is on screen, from any thread). The take-down and the raise go through a
// second connection, which only carries such small requests (and the overlay thread's stand-ins,
// below): libxcb writes one request at a time on a connection, a picture uploaded in requests
// (without MIT-SHM) holds the overlay's own connection for as long as the server takes to read up
// to 16 MiB, and the server carries out a connection's requests in their order. What comes back
// goes through the two callbacks given at construction, called on the overlay thread, which hand
// it to the UI thread. A connection the server or libxcb closed is made again for the next
// picture, and the errors of requests nobody waits for are read and dropped, so none pile up. No
// request is longer than the server takes (libxcb would close the connection for it). Pictures
// are written in the TrueColor visual they go into, whatever its masks; a server on which none can
// be shown (no SHAPE, no such visual) is found at the first connection and told once
// (Options::unusable).
//
// A compositor that stops leaves an ARGB window unblended: the X server shows its premultiplied
// pixels as they are, the faint fills near-black, from the very step in which it tells its
// clients that the compositor is gone. Every picture with its alpha therefore comes with its
// opaque version, drawn into a window of its own before the picture is shown and left unmapped;
// and the overlay thread watches the owner of the screen's compositing selection (XFIXES) on its
// connection, waiting on the connection as well as on its queue, and reading it again between
// and during the steps of a picture (while its pixels are made, uploaded and checked). Once the
// owner goes, that window replaces the one on screen in one step, through the second connection
// (a few requests, no picture made then, none of them behind an upload), before any picture
// waiting its turn, and the UI thread is told (Options::went_opaque). A picture with its alpha
// on its way then is made again without it.
//
// A compositor that has just started may not blend the windows yet, and one that has just
// redirected them may not have painted them yet (picom then paints the place of a window that
// changes with none of the windows under it, black where the desktop has no background of its
// own): a picture goes with its alpha only once the windows have been found redirected for
// 100 ms, and until then with its opaque pixels alone; a picture whose opaque pixels are on screen
// already (the same snapshot at the same place) changes no window.
//
// XWayland hands each window's last picture to the Wayland compositor as a surface, which it
// destroys only a second after the window went (its mapping to the window manager's windows may
// lag), and the compositor shows that picture until then. A window that takes its pictures in
// place there (see target_for()) is therefore first cleared to nothing, in the take-down's one
// step (and once more by the overlay thread on its own connection, after whatever picture it sent
// into it), and left mapped and empty until XWayland has handed the cleared picture on: the
// overlay thread destroys it once the server has answered a request sent after the clear
// (XWayland passes its windows' new pictures on before it reads any later request) and the
// picture before had time to reach the compositor (XWayland holds a window's new picture back
// until the compositor has shown the one before).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "platform/linux/overlay_picture.hpp"

#include <xcb/xcb.h>

typedef struct _cairo_surface cairo_surface_t;

namespace kadrel::platform::linux_desktop {

using Deadline = std::chrono::steady_clock::time_point;

// Where a picture goes on screen, in the screen's pixels.
struct Place {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  bool operator==(const Place&) const = default;
};

// The pixels to upload: in a shared memory segment the X server reads itself (no copy through
// the connection), else in our own memory.
class Upload {
 public:
  Upload() = default;
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  ~Upload();
  // A segment only this user may read, marked for removal at once: it goes with its last user,
  // whatever ends the program. Linux lets the X server attach it still.
  bool share(std::size_t bytes);
  void keep(std::size_t bytes);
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
// overlay thread if it is still wanted then, and handed back to the UI thread, which alone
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
  std::int64_t started = 0;       // monotonic microseconds
  // What came of it.
  bool shown = false;
  bool refused = false;  // still wanted, but the screen did not take it (the server, no connection)
  // Prepared for a compositing screen whose compositor has not taken the windows over yet (or
  // went away meanwhile): shown with its opaque pixels alone, to be made again with its alpha a
  // little later.
  bool opaque_instead = false;
  std::uint32_t window = 0;
  std::size_t rectangles = 0;
  Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job();
};

// Whether a picture made for that request may still reach the screen: no withdrawal asked since
// it was awaited, its frame's end not reached.
bool wanted(const std::atomic<std::uint64_t>& withdrawals, std::uint64_t epoch, Deadline deadline);

class ScreenLink {
 public:
  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
  struct Options {
    std::string display;   // the X display's name
    std::string title;     // of the window on screen
    std::string role;      // its WM_WINDOW_ROLE
    std::string wm_class;  // its WM_CLASS: instance and class, each ended by a NUL
    Counter withdrawals;   // counted by whoever asks for a withdrawal
    Counter latest;        // the serial of the newest picture asked for; any other is not shown
    std::size_t expected = 0;  // the bytes of a picture of the whole window, made ready before the first one
    // Called on the overlay thread with each job submitted, whatever came of it.
    std::function<void(std::unique_ptr<Job>)> done;
    // Called on the overlay thread once the picture left the screen by itself: it took it down at
    // its frame's end, or the connection closed with it.
    std::function<void()> left_screen;
    // Called on the overlay thread, once, when the X server turns out to be one that can show no
    // picture of the overlay (it has no SHAPE extension, or no visual whose pixels the overlay
    // writes); every picture is refused from then on.
    std::function<void()> unusable;
    // Called on the overlay thread when the compositor went away and the picture on screen now
    // shows its opaque pixels alone, in the window given (the one on screen then).
    std::function<void(std::uint32_t)> went_opaque;
  };
  // Starts the overlay thread, which connects to the X server.
  explicit ScreenLink(Options options);
  // Takes the window on screen down and ends the thread.
  ~ScreenLink();
  ScreenLink(const ScreenLink&) = delete;
  ScreenLink& operator=(const ScreenLink&) = delete;

  // Puts the picture on screen unless a newer request or a withdrawal comes first. A job still
  // waiting its turn is replaced (the newest picture wins). Any thread.
  void submit(std::unique_ptr<Job> job);
  // Takes the window on screen down at once. A picture on its way was dropped by a newer serial
  // before this call: it is either down with this window or never shown. Any thread.
  void take_down();
  // Puts the window on screen back on top; while the second connection is closed, as soon as the
  // overlay thread has a connection again, as a take-down. Any thread.
  void raise();
  // The window on screen (0: none), from any thread.
  std::uint32_t window() const { return static_cast<std::uint32_t>(shown_.load(std::memory_order_acquire) >> 32); }
  // Whether the screen shows the picture that went on screen in `window`: in that window, or in
  // the window of its opaque version that replaced it. Any thread.
  bool shows_picture_of(std::uint32_t window) const {
    return window != 0 && static_cast<std::uint32_t>(shown_.load(std::memory_order_acquire)) == window;
  }

 private:
  // A picture made ready for the screen.
  struct Prepared {
    PictureShape shape;
    PixelFormat format;
    bool argb = false;
    Upload* pixels = nullptr;  // the box's pixels; none when the picture shows nothing
  };
  // The window a picture goes into, with the pixmap and graphics context it is made with.
  struct Target {
    xcb_window_t window = 0;
    bool fresh = false;  // a new window, else the one on screen taking the picture in place
    xcb_pixmap_t pixmap = 0;
    xcb_gcontext_t gc = 0;
    xcb_window_t twin = 0;  // beside a picture with its alpha, the window of its opaque version
  };
  // What came of one attempt at a picture.
  enum class Outcome {
    done,    // shown, refused or no longer wanted
    closed,  // the connection closed meanwhile, with all of it
    again,   // the compositor went away under a picture with its alpha: to be made without it
  };

  void run();
  void wake();
  void wait_for_work(std::optional<Deadline> end);
  void watch_server();
  bool attend(bool read = true);
  bool take_down_ended();
  bool drop_window(xcb_connection_t* via);
  void clear_window(xcb_connection_t* via, xcb_window_t window);
  void end_fading(bool stopping);
  bool answered(unsigned int sequence, std::optional<Deadline> until);
  bool current(const Job& job);
  bool connect();
  void lost();
  void keep_control();
  xcb_atom_t atom(const char* name);
  void know_atoms();
  std::optional<PixelFormat> format_of(std::uint32_t visual) const;
  // Where the server can take no picture of the overlay (no SHAPE, no visual it writes): told
  // once, and every picture refused from then on.
  void unusable(const char* why);
  bool shared_memory();
  bool redirected();
  bool with_alpha(const Job& job);
  void watch_compositor(int screen_number);
  xcb_window_t viewable_top_level();
  Upload& pixels_for(std::size_t bytes);

  // The steps of a picture, in order.
  void show(Job& job);
  Outcome show_once(Job& job);
  bool shown_already(Job& job);
  std::optional<Prepared> prepare_as(const Job& job, bool argb, const PaintedRect& within);
  Target target_for(const Job& job, const Prepared& picture);
  xcb_void_cookie_t make_window(xcb_window_t window, const PixelFormat& format, const Place& place);
  void describe(xcb_window_t window, xcb_connection_t* via);
  std::vector<xcb_void_cookie_t> draw(const Job& job, const Prepared& picture, const Target& target, bool described = true);
  std::vector<xcb_void_cookie_t> upload(Upload& pixels, xcb_pixmap_t pixmap, xcb_gcontext_t gc, const PixelFormat& format,
                                        const PaintedRect& box);
  std::vector<xcb_void_cookie_t> reshape(const Job& job, const Prepared& picture, xcb_window_t window);
  bool accepted(const std::vector<xcb_void_cookie_t>& requests);
  // The opaque version of a picture with its alpha, drawn unmapped beside it before it is shown.
  xcb_window_t draw_twin(const Job& job, const Prepared& shown);
  void discard(const Target& target);
  bool swap(Job& job, const Prepared& picture, const Target& target);
  // The compositor is gone: the opaque version of the picture on screen takes its place.
  void stand_in();
  void set_text(xcb_connection_t* via, xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                const std::string& value);

  const Options options_;
  // The overlay thread alone, but for the connection under screen_mutex_.
  xcb_screen_t* screen_ = nullptr;
  std::map<std::string, xcb_atom_t> atoms_;
  int shm_ = -1;  // whether shared memory reaches the server: unknown, no, yes
  int selection_event_ = -1;  // XFIXES' selection event on this connection (-1: not watched)
  bool compositor_ = false;   // the compositing selection has an owner (where it is watched)
  // Since when every check found the windows redirected (none: one found them not, or the
  // compositor changed since); a compositor found at the connection counts as long there.
  std::optional<std::chrono::steady_clock::time_point> redirected_since_;
  std::unique_ptr<Upload> pixels_;
  std::optional<PixelFormat> opaque_;  // the visual of opaque pictures
  std::vector<std::uint32_t> strip_;   // a few rows of a picture on their way into another format
  bool unusable_ = false;
  std::uint32_t segment_ = 0;  // pixels_ as the server attached it (an xcb_shm_seg_t)
  // The overlay thread's own connection: uploads and swaps. Written under screen_mutex_.
  xcb_connection_t* connection_ = nullptr;
  // Under screen_mutex_, which is held only to send requests, never to wait for the server.
  std::mutex screen_mutex_;
  xcb_connection_t* control_ = nullptr;  // the take-downs, raises and stand-ins
  std::vector<xcb_window_t> doomed_;  // windows taken down that no connection could destroy yet
  // Windows that took their pictures in place, taken down and cleared (or to be cleared), until
  // the overlay thread destroys them (see the header's last paragraph).
  struct Fading {
    xcb_window_t window = 0;
    bool cleared = false;  // through the overlay's own connection
    Deadline not_before;   // its last picture has reached the compositor by then
  };
  std::vector<Fading> fading_;
  bool raise_waiting_ = false;        // a raise asked while there was no control connection
  xcb_window_t window_ = 0;  // the window on screen
  xcb_visualid_t window_visual_ = 0;
  bool window_argb_ = false;  // its picture is shown with its alpha
  bool window_in_place_ = false;  // it takes each picture in place: cleared before it goes
  Deadline window_painted_;       // when its latest picture went into it
  xcb_window_t standby_ = 0;  // the unmapped window of its opaque version
  Deadline window_deadline_;  // its frame's end
  // The snapshot it shows (its pixels, while the UI thread keeps it for the picture on screen)
  // and where.
  const unsigned char* window_pixels_ = nullptr;
  Place window_place_;
  std::map<xcb_visualid_t, xcb_colormap_t> colormaps_;  // of the visuals other than the screen's
  // The window on screen (high half) and the one its picture went on screen in (low half).
  std::atomic<std::uint64_t> shown_{0};
  // The job waiting its turn; the overlay thread is woken through wake_ (an eventfd).
  std::mutex queue_mutex_;
  int wake_ = -1;
  std::unique_ptr<Job> queued_;
  bool stopping_ = false;
  bool deferred_ = false;  // doomed_, fading_ or raise_waiting_ is for the overlay thread to carry out
  std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace kadrel::platform::linux_desktop
