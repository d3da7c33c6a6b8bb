// The screen as a user watches it: the root window read through XShm every few milliseconds
// (or, with --wayland, the first output of the Wayland compositor through its screenshooter, for
// a weston started with --debug, where an XWayland root window shows nothing), each distinct
// picture kept once, and a log of what was on screen when.
//
//   kadrel-screen-watch FOLDER [--period-ms N] [--avoid-cpu N] [--limit-s N] [--wayland 1] [--x-events 1]
//
// Standard output gets one line a sample, "S BEFORE AFTER ID STEADY" (CLOCK_REALTIME microseconds
// before the request and after its reply, the picture's number, CLOCK_MONOTONIC microseconds
// before the request: the wall clock may be set meanwhile), and one line "P ID" once a new
// picture's file FOLDER/ID.rle is complete, before its first sample line. A picture file is
// "KSW1", width and height (32-bit), then runs of (count, 0xRRGGBB) pairs (32-bit each), row
// after row. With --x-events the watch also logs, from the X server of $DISPLAY, each window
// mapped on its root or taken off it and each round trip it answered late (XServerLog below). With --avoid-cpu the watch keeps off that core (the one a slow machine's program
// shares with busy processes). It ends on SIGTERM or SIGINT, when the thread that started it
// ends, or after its limit (300 s).
//
// The watch is test equipment: so that it samples through a loaded machine, it runs at a
// real-time priority (SCHED_FIFO) when it may (as root), and at the normal one when refused.
// Its first line says which, "R PID fifo" or "R PID normal". Nothing it would start inherits
// the priority. The screen it reads is the display server's (the X server's memory, or the
// Wayland compositor's output): a server starved by a loaded machine answers a request late,
// 700 ms beside busy processes, so the watch favours the server's main thread too while it
// samples (nice -20, not a real-time priority, which would starve the desktop's other programs
// whenever the server is busy), keeps it off the avoided core, and puts both back as they were
// when it ends; on Wayland, the compositor and the XWayland it started, which it waits for. A
// line for each says which, "D PID raised" or "D PID normal" (PID 0: the
// server is not known, a connection through the network).
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <wayland-client.h>

#include "support/proc_files.hpp"

// The compositor's screenshooter: one request, shoot(output, buffer), answered by the event
// done once the buffer holds the output's next repaint.
namespace {
const wl_interface* shoot_types[] = {&wl_output_interface, &wl_buffer_interface};
const wl_message shooter_requests[] = {{"shoot", "oo", shoot_types}};
const wl_message shooter_events[] = {{"done", "", nullptr}};
const wl_interface shooter_interface = {"weston_screenshooter", 1, 1, shooter_requests, 1, shooter_events};
}  // namespace

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::int64_t now_us(clockid_t clock = CLOCK_REALTIME) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1'000;
}

// A picture as runs of equal pixels, row after row (rows do not share runs).
std::vector<std::uint32_t> runs_of(const std::vector<std::uint32_t>& pixels, int width, int height) {
  std::vector<std::uint32_t> runs;
  for (int y = 0; y < height; ++y) {
    const std::uint32_t* row = pixels.data() + static_cast<std::size_t>(y) * width;
    int x = 0;
    while (x < width) {
      int end = x + 1;
      while (end < width && row[end] == row[x]) ++end;
      runs.push_back(static_cast<std::uint32_t>(end - x));
      runs.push_back(row[x]);
      x = end;
    }
  }
  return runs;
}

bool write_picture(const std::filesystem::path& file, int width, int height, const std::vector<std::uint32_t>& runs) {
  const std::filesystem::path part = file.string() + ".part";
  std::FILE* out = std::fopen(part.c_str(), "wb");
  if (out == nullptr) return false;
  const std::uint32_t size[2] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  bool good = std::fwrite("KSW1", 1, 4, out) == 4 && std::fwrite(size, sizeof size[0], 2, out) == 2 &&
              std::fwrite(runs.data(), sizeof runs[0], runs.size(), out) == runs.size();
  good = std::fclose(out) == 0 && good;
  std::error_code error;
  if (good) std::filesystem::rename(part, file, error);
  return good && !error;
}

// Where one colour channel lies in a pixel of the visual.
struct Channel {
  int shift = 0;
  int bits = 0;
};
Channel channel(unsigned long mask) {
  Channel c;
  if (mask == 0) return c;
  while ((mask & 1) == 0) {
    mask >>= 1;
    ++c.shift;
  }
  while ((mask & 1) != 0) {
    mask >>= 1;
    ++c.bits;
  }
  return c;
}
std::uint32_t to_8_bits(std::uint32_t pixel, Channel c) {
  if (c.bits == 0) return 0;
  const std::uint32_t value = (pixel >> c.shift) & ((1u << c.bits) - 1);
  return c.bits >= 8 ? value >> (c.bits - 8) : (value * 255) / ((1u << c.bits) - 1);
}

// The first output of the Wayland compositor, read through its screenshooter.
class WaylandScreen {
 public:
  // Empty when it reads, else why not.
  std::string open() {
    display_ = wl_display_connect(nullptr);
    if (display_ == nullptr) return "no Wayland display";
    wl_registry* registry = wl_display_get_registry(display_);
    static const wl_registry_listener registry_listener = {
        [](void* data, wl_registry* r, std::uint32_t name, const char* interface, std::uint32_t) {
          auto* self = static_cast<WaylandScreen*>(data);
          const std::string_view which = interface;
          if (which == "wl_output" && self->output_ == nullptr) {
            self->output_ = static_cast<wl_output*>(wl_registry_bind(r, name, &wl_output_interface, 1));
            static wl_output_listener output_listener{};
            output_listener.geometry = [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                          std::int32_t, const char*, const char*, std::int32_t) {};
            output_listener.mode = [](void* d, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h,
                                      std::int32_t) {
              if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
              static_cast<WaylandScreen*>(d)->width_ = w;
              static_cast<WaylandScreen*>(d)->height_ = h;
            };
            wl_output_add_listener(self->output_, &output_listener, self);
          } else if (which == "wl_shm") {
            self->shm_ = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
          } else if (which == "weston_screenshooter") {
            self->shooter_ = static_cast<wl_proxy*>(wl_registry_bind(r, name, &shooter_interface, 1));
          }
        },
        [](void*, wl_registry*, std::uint32_t) {}};
    wl_registry_add_listener(registry, &registry_listener, this);
    wl_display_roundtrip(display_);
    wl_display_roundtrip(display_);
    if (output_ == nullptr || shm_ == nullptr || shooter_ == nullptr || width_ <= 0 || height_ <= 0) {
      return "the compositor offers no output, shared memory or screenshooter";
    }
    static void (*const done[])(void*, wl_proxy*) = {[](void* d, wl_proxy*) { static_cast<WaylandScreen*>(d)->done_ = true; }};
    wl_proxy_add_listener(shooter_, reinterpret_cast<void (**)(void)>(const_cast<void (**)(void*, wl_proxy*)>(done)), this);
    const int stride = width_ * 4;
    const std::size_t size = static_cast<std::size_t>(stride) * height_;
    const int fd = memfd_create("kadrel-screen-watch", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return "no shared memory";
    data_ = static_cast<std::uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (data_ == MAP_FAILED) return "no shared memory";
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(size));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, width_, height_, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    return {};
  }
  int width() const { return width_; }
  int fd() const { return wl_display_get_fd(display_); }
  int height() const { return height_; }
  // The output's next repaint, 0xRRGGBB per pixel.
  bool read(std::vector<std::uint32_t>& pixels) {
    done_ = false;
    wl_proxy_marshal(shooter_, 0, output_, buffer_);
    while (!done_) {
      if (wl_display_dispatch(display_) < 0) return false;
    }
    pixels.resize(static_cast<std::size_t>(width_) * height_);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = data_[i] & 0xFFFFFF;
    return true;
  }

 private:
  wl_display* display_ = nullptr;
  wl_output* output_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_proxy* shooter_ = nullptr;
  wl_buffer* buffer_ = nullptr;
  std::uint32_t* data_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  bool done_ = false;
};

// The process at the other end of a local socket (0: not known).
pid_t peer_of(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid > 0 ? peer.pid : 0;
}

// A child of that process with that name (0: none).
pid_t child_named(pid_t parent, std::string_view name) {
  for (const pid_t pid : kadrel::testing::proc_ids("/proc")) {
    const auto stat = kadrel::testing::process_stat("/proc/" + std::to_string(pid) + "/stat");
    if (stat && stat->name == name && stat->parent == parent) return pid;
  }
  return 0;
}

// The watch's own real-time priority.
constexpr int kWatchPriority = 10;
// The display server's main thread beside it: the strongest share of the processors (some 87
// times a busy process's), which a loaded machine's busy processes leave it, but not a real-time
// priority, which would starve the window manager, the compositor and the program whenever the
// server is busy.
constexpr int kServerNice = -20;

// The display server's main thread favoured while the watch samples, off the avoided core; as it
// was again once this ends.
class RaisedServer {
 public:
  // `pid`: the server's process (0: not known); `avoid_cpu` as the watch's (-1: none).
  RaisedServer(pid_t pid, long avoid_cpu) : pid_(pid) {
    if (pid_ > 0) {
      errno = 0;
      nice_ = getpriority(PRIO_PROCESS, static_cast<id_t>(pid_));
      raised_ = errno == 0 && nice_ > kServerNice && setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), kServerNice) == 0;
    }
    CPU_ZERO(&cpus_);
    if (raised_ && avoid_cpu >= 0 && sched_getaffinity(pid_, sizeof cpus_, &cpus_) == 0 && CPU_COUNT(&cpus_) > 1 &&
        CPU_ISSET(static_cast<int>(avoid_cpu), &cpus_)) {
      cpu_set_t off = cpus_;
      CPU_CLR(static_cast<int>(avoid_cpu), &off);
      moved_ = sched_setaffinity(pid_, sizeof off, &off) == 0;
    }
    std::printf("D %d %s\n", static_cast<int>(pid_), raised_ ? "raised" : "normal");
    std::fflush(stdout);
  }
  ~RaisedServer() {
    if (moved_) sched_setaffinity(pid_, sizeof cpus_, &cpus_);
    if (raised_) setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), nice_);
  }
  pid_t pid() const { return pid_; }
  RaisedServer(const RaisedServer&) = delete;
  RaisedServer& operator=(const RaisedServer&) = delete;

 private:
  pid_t pid_ = 0;
  int nice_ = 0;
  bool raised_ = false;
  cpu_set_t cpus_{};
  bool moved_ = false;
};

// The X server's side, on a connection and a thread of their own: each window mapped on the root
// or taken off it, as the server tells its clients, so when the overlay's take-down reached the
// server ("W REAL map|unmap WINDOW ROLE", ROLE the mapped window's WM_WINDOW_ROLE, "-" for none
// or an unmapped window), and each round trip the server answered late ("Y FROM TO", more than
// 50 ms from the request to its reply: the server did nothing for the program meanwhile either).
// Between events, a round trip every 20 ms. Times are CLOCK_REALTIME microseconds.
class XServerLog {
 public:
  ~XServerLog() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // Empty when it logs, else why not.
  std::string start() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) return "no X display for the server's events";
    role_ = XInternAtom(display_, "WM_WINDOW_ROLE", False);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  void run() {
    // A thread does not inherit its creator's real-time policy (reset on fork).
    sched_param priority{};
    priority.sched_priority = kWatchPriority;
    (void)sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &priority);
    pollfd watched{ConnectionNumber(display_), POLLIN, 0};
    while (!stop_ && g_stop == 0) {
      if (XPending(display_) == 0 && ::poll(&watched, 1, 20) == 0) {
        const std::int64_t before = now_us();
        XSync(display_, False);
        const std::int64_t after = now_us();
        if (after - before > 50'000) {
          std::printf("Y %lld %lld\n", static_cast<long long>(before), static_cast<long long>(after));
          std::fflush(stdout);
        }
      }
      while (XPending(display_) > 0) {
        XEvent event{};
        XNextEvent(display_, &event);
        const std::int64_t at = now_us();
        if (event.type == MapNotify) {
          std::printf("W %lld map %lu %s\n", static_cast<long long>(at), event.xmap.window, role(event.xmap.window).c_str());
        } else if (event.type == UnmapNotify) {
          std::printf("W %lld unmap %lu -\n", static_cast<long long>(at), event.xunmap.window);
        } else {
          continue;
        }
        std::fflush(stdout);
      }
    }
  }
  std::string role(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string out = "-";
    if (XGetWindowProperty(display_, window, role_, 0, 64, False, XA_STRING, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      if (format == 8 && count > 0) out.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    for (char& c : out) {
      if (c == ' ' || c == '\n') c = '_';
    }
    return out;
  }
  Display* display_ = nullptr;
  Atom role_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kadrel-screen-watch FOLDER [--period-ms N] [--avoid-cpu N] [--limit-s N] [--wayland 1] [--x-events 1]\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  long period_ms = 10;
  long avoid_cpu = -1;
  long limit_s = 300;
  bool wayland = false;
  bool x_events = false;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (arg == "--period-ms") period_ms = value;
    else if (arg == "--avoid-cpu") avoid_cpu = value;
    else if (arg == "--limit-s") limit_s = value;
    else if (arg == "--wayland") wayland = value != 0;
    else if (arg == "--x-events") x_events = value != 0;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  // A test that dies leaves no watch behind.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;
  sched_param priority{};
  priority.sched_priority = kWatchPriority;
  const bool real_time = sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &priority) == 0;
  std::printf("R %d %s\n", static_cast<int>(::getpid()), real_time ? "fifo" : "normal");
  std::fflush(stdout);
  if (avoid_cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1) {
      CPU_CLR(static_cast<int>(avoid_cpu), &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
    }
  }
  // Two threads speak to X servers, each on a connection of its own; a window gone before it is
  // read is no error.
  XInitThreads();
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XServerLog x_server_log;
  if (x_events) {
    if (auto why = x_server_log.start(); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::int64_t end = now_us() + limit_s * 1'000'000;

  // The pictures seen, by the 64-bit digest of their pixels.
  std::unordered_map<std::size_t, int> seen;
  int next_id = 0;
  std::vector<std::uint32_t> pixels;
  // Logs one sample; false when its picture could not be kept.
  auto note = [&](std::int64_t before, std::int64_t steady, std::int64_t after, int width, int height) {
    const std::size_t digest =
        std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size() * 4));
    int id = -1;
    if (auto known = seen.find(digest); known != seen.end()) {
      id = known->second;
    } else {
      id = next_id++;
      if (!write_picture(folder / (std::to_string(id) + ".rle"), width, height, runs_of(pixels, width, height))) {
        std::fprintf(stderr, "picture %d not written\n", id);
        return false;
      }
      std::printf("P %d\n", id);
      seen.emplace(digest, id);
    }
    std::printf("S %lld %lld %d %lld\n", static_cast<long long>(before), static_cast<long long>(after), id,
                static_cast<long long>(steady));
    std::fflush(stdout);
    return true;
  };
  // Waits for the next period's start; no catching up when late.
  std::int64_t next = now_us();
  auto pause = [&] {
    next += period_ms * 1'000;
    const std::int64_t now = now_us();
    if (next > now) ::usleep(static_cast<useconds_t>(next - now));
    else next = now;
  };

  if (wayland) {
    WaylandScreen screen;
    if (auto why = screen.open(); !why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      return 1;
    }
    const RaisedServer server(peer_of(screen.fd()), avoid_cpu);
    // And the X server of the program's windows (XWayland, which the compositor starts): the
    // compositor's window manager waits for its replies as windows map, and its repaints with it.
    std::optional<RaisedServer> x_server;
    if (const pid_t xwayland = server.pid() > 0 ? child_named(server.pid(), "Xwayland") : 0; xwayland > 0) {
      x_server.emplace(xwayland, avoid_cpu);
    }
    while (g_stop == 0 && now_us() < end) {
      const std::int64_t before = now_us();
      const std::int64_t steady = now_us(CLOCK_MONOTONIC);
      if (!screen.read(pixels)) {
        std::fprintf(stderr, "the screen could not be read\n");
        return 1;
      }
      // Each shot waits for the compositor's next repaint: it is its own pace.
      if (!note(before, steady, now_us(), screen.width(), screen.height())) return 1;
    }
    return 0;
  }

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  if (!XShmQueryExtension(display)) {
    std::fprintf(stderr, "the display has no MIT-SHM\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  Visual* visual = DefaultVisual(display, screen);
  const Channel red = channel(visual->red_mask);
  const Channel green = channel(visual->green_mask);
  const Channel blue = channel(visual->blue_mask);
  XShmSegmentInfo segment{};
  XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                  nullptr, &segment, static_cast<unsigned>(width), static_cast<unsigned>(height));
  if (image == nullptr) {
    std::fprintf(stderr, "no shared image\n");
    return 1;
  }
  segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
  segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
  segment.readOnly = False;
  if (segment.shmaddr == reinterpret_cast<char*>(-1) || !XShmAttach(display, &segment)) {
    std::fprintf(stderr, "the shared segment was not attached\n");
    return 1;
  }
  XSync(display, False);
  shmctl(segment.shmid, IPC_RMID, nullptr);  // gone once both sides let go
  const bool plain = image->bits_per_pixel == 32 && red.shift == 16 && green.shift == 8 && blue.shift == 0 &&
                     red.bits == 8 && green.bits == 8 && blue.bits == 8;
  const RaisedServer server(peer_of(ConnectionNumber(display)), avoid_cpu);

  pixels.resize(static_cast<std::size_t>(width) * height);
  while (g_stop == 0 && now_us() < end) {
    const std::int64_t before = now_us();
    const std::int64_t steady = now_us(CLOCK_MONOTONIC);
    if (!XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes)) {
      std::fprintf(stderr, "the screen could not be read\n");
      return 1;
    }
    const std::int64_t after = now_us();
    for (int y = 0; y < height; ++y) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line);
      std::uint32_t* out = pixels.data() + static_cast<std::size_t>(y) * width;
      for (int x = 0; x < width; ++x) {
        if (plain) {
          out[x] = row[x] & 0xFFFFFF;
        } else {
          const auto p = static_cast<std::uint32_t>(XGetPixel(image, x, y));
          out[x] = (to_8_bits(p, red) << 16) | (to_8_bits(p, green) << 8) | to_8_bits(p, blue);
        }
      }
    }
    if (!note(before, steady, after, width, height)) return 1;
    pause();
  }
  XShmDetach(display, &segment);
  shmdt(segment.shmaddr);
  XCloseDisplay(display);
  return 0;
}
