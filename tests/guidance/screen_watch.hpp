#pragma once
// The screen watched as a user watches it, from the test's side: the watch process
// (screen_watch.cpp) and its log, a slow machine (the program pinned to one core beside busy
// processes), and the judge that holds every sample against the pictures allowed at its time.
// Header-only, with overlay_scene.hpp.
#include <sched.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "guidance/overlay_scene.hpp"
#include "support/child_process.hpp"
#include "support/fakes.hpp"

namespace kadrel::guidance::scene {

// CLOCK_REALTIME in microseconds: the clock of the watch's log and of a frame's expiresAtMs.
inline std::int64_t real_now_us() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1'000;
}

struct Sample {
  std::int64_t before = 0;  // the request sent
  std::int64_t after = 0;   // its reply read: the picture was on screen at some time between
  int picture = -1;
  std::int64_t steady_before = 0;  // `before` on the monotonic clock
};

// The watch process and what it wrote so far.
class ScreenWatch {
 public:
  // `avoid_cpu`: a core the watch keeps off (-1: none).
  // `compositor`: the Wayland compositor's output is read, not the X root window.
  // It may sample for 15 minutes (a sequence run again on a loaded machine), and ends with this
  // object.
  explicit ScreenWatch(int avoid_cpu = -1, bool compositor = false) {
    std::vector<std::string> args{KADREL_SCREEN_WATCH, (folder_.path() / "pictures").string(), "--period-ms", "10",
                                  "--limit-s", "900"};
    if (compositor) {
      args.emplace_back("--wayland");
      args.emplace_back("1");
    }
    if (avoid_cpu >= 0) {
      args.emplace_back("--avoid-cpu");
      args.push_back(std::to_string(avoid_cpu));
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    process_ = std::make_unique<kadrel::testing::Process>(args, env, folder_.path() / "watch.log");
  }

  // True once the first sample is in.
  bool running(std::chrono::milliseconds limit) {
    return spin(limit, [&] { return !read().empty() || process_->wait(std::chrono::milliseconds(0)).has_value(); }) &&
           !samples_.empty();
  }

  // The samples so far.
  const std::vector<Sample>& read() {
    std::ifstream in(folder_.path() / "watch.log", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(consumed_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    consumed_ += chunk.size();
    partial_ += chunk;
    std::size_t start = 0;
    for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = partial_.substr(start, end - start);
      long long before = 0;
      long long after = 0;
      int id = 0;
      long long steady = 0;
      int pid = 0;
      char policy[16] = {};
      if (std::sscanf(line.c_str(), "S %lld %lld %d %lld", &before, &after, &id, &steady) == 4) {
        samples_.push_back({before, after, id, steady});
      } else if (std::sscanf(line.c_str(), "R %d %15s", &pid, policy) == 2) {
        pid_ = pid;
        real_time_ = std::string(policy) == "fifo";
      } else if (std::sscanf(line.c_str(), "D %d %15s", &pid, policy) == 2) {
        if (std::string(policy) == "raised") raised_servers_.insert(pid);
      } else if (!line.starts_with("P ")) {
        complaints_ += line + "\n";
      }
    }
    partial_.erase(0, start);
    return samples_;
  }

  // The picture on screen now, after `since` (a real time in microseconds).
  std::optional<int> current(std::int64_t since = 0) {
    read();
    if (samples_.empty() || samples_.back().before < since) return std::nullopt;
    return samples_.back().picture;
  }

  // Runs the program's loop until the screen has shown one picture for `steady` (every sample
  // since then), that picture passing `wanted`; answers it, or nothing by the limit. Only the
  // samples taken from `since` on (a real time in microseconds) count: what the screen showed
  // before something it is waited for does not answer for it.
  std::optional<int> steady(std::chrono::milliseconds steady, std::chrono::milliseconds limit,
                            const std::function<bool(int)>& wanted, std::int64_t since = 0) {
    std::optional<int> found;
    spin(limit, [&] {
      read();
      // A watch that stopped sampling shows nothing steady.
      if (samples_.empty() || samples_.back().after < real_now_us() - 200'000) return false;
      const int last = samples_.back().picture;
      if (!wanted(last)) return false;
      const std::int64_t end = samples_.back().before;
      for (auto it = samples_.rbegin(); it != samples_.rend() && it->picture == last && it->before >= since; ++it) {
        if (end - it->before >= std::chrono::duration_cast<std::chrono::microseconds>(steady).count()) {
          found = last;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Ends the watch; its last samples are read.
  void stop() {
    process_->stop();
    read();
  }
  // Whether the watch process has ended (by itself: its error is in complaints()).
  bool ended() { return process_->wait(std::chrono::milliseconds(0)).has_value(); }

  // The watch's process id (0 until its first line is read), and whether it samples at a
  // real-time priority (else the normal one: the real-time one was refused).
  pid_t pid() const { return pid_; }
  bool real_time() const { return real_time_; }
  // The display servers the watch favoured beside it while it samples (once its first lines are
  // read).
  const std::set<pid_t>& raised_servers() const { return raised_servers_; }

  Picture picture(int id) const {
    Picture out;
    std::ifstream in(folder_.path() / "pictures" / (std::to_string(id) + ".rle"), std::ios::binary);
    char magic[4] = {};
    std::uint32_t size[2] = {};
    in.read(magic, 4);
    in.read(reinterpret_cast<char*>(size), sizeof size);
    if (!in || std::string(magic, 4) != "KSW1") return out;
    out.width = static_cast<int>(size[0]);
    out.height = static_cast<int>(size[1]);
    out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height);
    std::uint32_t run[2];
    while (in.read(reinterpret_cast<char*>(run), sizeof run)) out.pixels.insert(out.pixels.end(), run[0], run[1]);
    if (out.pixels.size() != static_cast<std::size_t>(out.width) * out.height) return {};
    return out;
  }

  // What the watch said besides its samples (its errors), and how long ago it last sampled.
  std::string complaints() {
    read();
    const std::string last = samples_.empty() ? std::string("no sample")
                                              : "last sample " + std::to_string((real_now_us() - samples_.back().after) / 1000) + " ms ago";
    return complaints_ + last;
  }

 private:
  kadrel::testing::TempDir folder_;
  std::unique_ptr<kadrel::testing::Process> process_;
  std::size_t consumed_ = 0;
  std::string partial_;
  std::vector<Sample> samples_;
  std::string complaints_;
  pid_t pid_ = 0;
  bool real_time_ = false;
  std::set<pid_t> raised_servers_;
};

// A slow machine for this process: every thread of it, and so every process it starts from now
// on (the overlay's web processes among them), pinned to one core, with busy processes spinning
// on that core (each ends by itself after five minutes, and is ended with this object).
class SlowMachine {
 public:
  SlowMachine(int core, int busy) : core_(core) {
    CPU_ZERO(&original_);
    sched_getaffinity(0, sizeof original_, &original_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core_, &one);
    pin_all(one);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (int i = 0; i < busy; ++i) {
      busy_.push_back(std::make_unique<kadrel::testing::Process>(
          std::vector<std::string>{"/usr/bin/timeout", "300", "/bin/sh", "-c", "while :; do :; done"}, env,
          folder_.path() / ("busy-" + std::to_string(i) + ".log")));
    }
  }
  ~SlowMachine() { end(); }
  SlowMachine(const SlowMachine&) = delete;
  SlowMachine& operator=(const SlowMachine&) = delete;

  // The last core this process may run on.
  static int last_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
      if (CPU_ISSET(cpu, &set)) return cpu;
    }
    return 0;
  }
  // The busy processes ended and this process free again.
  void end() {
    busy_.clear();
    if (core_ >= 0) pin_all(original_);
    core_ = -1;
  }
  // The cores this process may run on: one while slowed.
  static int cores_now() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return CPU_COUNT(&set);
  }

 private:
  static void pin_all(const cpu_set_t& set) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
      sched_setaffinity(tid, sizeof set, &set);
    }
  }
  kadrel::testing::TempDir folder_;
  cpu_set_t original_{};
  int core_ = -1;
  std::vector<std::unique_ptr<kadrel::testing::Process>> busy_;
};

// The priorities of this process (the program under test) and of every process it started and
// theirs (its web processes, the desktop's programs, the busy processes, the watch), read from
// /proc: which were looked at, and which of their threads run at a real-time policy.
struct RealTimeThread {
  std::string process;  // its process, "NAME PID"
  std::string name;     // the thread's own
  bool main = false;    // the process's first thread (which a process started at a priority has)
  int policy = 0;       // SCHED_FIFO, SCHED_RR or SCHED_DEADLINE
  int priority = 0;
  std::string text() const {
    return process + " thread " + name + (main ? " (its main thread)" : "") + ": " +
           (policy == SCHED_FIFO ? "SCHED_FIFO" : policy == SCHED_RR ? "SCHED_RR" : "policy " + std::to_string(policy)) +
           " " + std::to_string(priority);
  }
};
struct Priorities {
  std::vector<std::string> processes;    // "NAME PID" of each process looked at
  std::vector<RealTimeThread> real_time;
};

// Those of every process of the tree but those left out (the watch and the display server it
// raised, which may have one).
inline Priorities priorities_besides(const std::set<pid_t>& leave_out) {
  // The name and the parent of a process, from /proc/PID/stat: "PID (NAME) STATE PPID ...".
  auto stat_of = [](const std::filesystem::path& file, std::string& name, pid_t& parent) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    name = text.substr(open + 1, close - open - 1);
    long ppid = 0;
    char state = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return false;
    parent = static_cast<pid_t>(ppid);
    return true;
  };
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string base = entry.path().filename().string();
    if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string name;
    pid_t parent = 0;
    if (!stat_of(entry.path() / "stat", name, parent)) continue;  // ended meanwhile
    const auto pid = static_cast<pid_t>(std::stol(base));
    children[parent].push_back(pid);
    names[pid] = name;
  }
  Priorities out;
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (pid_t child : children[pid]) todo.push_back(child);
    if (leave_out.contains(pid)) continue;
    const std::string process = names[pid] + " " + std::to_string(pid);
    out.processes.push_back(process);
    try {
      for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        const int policy = sched_getscheduler(tid);
        sched_param param{};
        if (policy < 0 || sched_getparam(tid, &param) != 0) continue;  // ended meanwhile
        const int plain = policy & ~SCHED_RESET_ON_FORK;
        if (plain == SCHED_OTHER || plain == SCHED_BATCH || plain == SCHED_IDLE) continue;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.real_time.push_back({process, name, tid == pid, plain, param.sched_priority});
      }
    } catch (const std::filesystem::filesystem_error&) {
      // The process ended meanwhile.
    }
  }
  return out;
}

// ---- Settled pictures ------------------------------------------------------------------------

// Two 0xRRGGBB pixels within `by` of each other in each channel.
inline bool near(std::uint32_t a, std::uint32_t b, int by) {
  for (int shift : {16, 8, 0}) {
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d < -by || d > by) return false;
  }
  return true;
}

// Whether a picture is the desktop, each pixel within `shading` of it in each channel (a
// compositor may shade a window's shadow a few levels otherwise as it gains or loses the
// activation).
inline bool like_desktop(const Picture& shot, const Picture& desk, int shading) {
  return std::ranges::equal(shot.pixels, desk.pixels, [&](std::uint32_t a, std::uint32_t b) { return near(a, b, shading); });
}

// Whether a picture holds no black and none of the page's background where the desktop has
// neither: a frame drawn as it should be.
inline bool clean(const Picture& shot, const Picture& desk) {
  if (shot.pixels.size() != desk.pixels.size()) return false;
  for (std::size_t i = 0; i < shot.pixels.size(); ++i) {
    const std::uint32_t p = shot.pixels[i];
    if ((p == 0x000000 || p == 0xF5F7FB) && p != desk.pixels[i]) return false;
  }
  return true;
}

// The screen once it has shown the same picture for half a second, as the watch saw it.
inline std::optional<std::pair<int, Picture>> watched_desktop(ScreenWatch& watch) {
  const auto id = watch.steady(std::chrono::milliseconds(500), std::chrono::seconds(15), [](int) { return true; });
  if (!id) return std::nullopt;
  return std::make_pair(*id, watch.picture(*id));
}

// The screen settled with a frame of these items over `desk` (the watch's picture number and
// the picture), shown anew after the overlay was cleared, with a higher sequence of the grant:
// what the page renders on this desktop. The desktop shaded within `shading` is the desktop,
// never a frame. A frame that did not settle cleanly within its life is sent again. Empty when
// none did.
inline Picture settled_frame(Program& program, ScreenWatch& watch, std::uint64_t& sequence,
                             const std::vector<GuideItem>& items, const std::pair<int, Picture>& desk,
                             int shading = 2) {
  std::map<int, bool> desktop;
  auto on_desk = [&](int id) {
    if (id == desk.first) return true;
    auto it = desktop.find(id);
    if (it == desktop.end()) it = desktop.emplace(id, like_desktop(watch.picture(id), desk.second, shading)).first;
    return it->second;
  };
  std::map<int, bool> drawn;
  for (int attempt = 0; attempt < 6; ++attempt) {
    clear_guidance_overlay(program.app());
    watch.steady(std::chrono::milliseconds(300), std::chrono::seconds(5), on_desk);
    if (!program.renew(++sequence, items)) continue;
    const auto id = watch.steady(std::chrono::milliseconds(400), std::chrono::seconds(4), [&](int seen) {
      if (on_desk(seen)) return false;
      auto it = drawn.find(seen);
      if (it == drawn.end()) it = drawn.emplace(seen, clean(watch.picture(seen), desk.second)).first;
      return it->second;
    });
    if (id) return watch.picture(*id);
  }
  return {};
}

// ---- The judge ---------------------------------------------------------------------------------

// One frame of the watched sequence and its settled pictures.
struct WatchedFrame {
  std::string name;            // "the first frame"
  std::int64_t sent = 0;       // real time, microseconds
  std::int64_t expires = 0;
  const Picture* settled = nullptr;         // on the desktop
  const Picture* settled_raised = nullptr;  // on the desktop with the raised window (or null)
};

struct WatchedEvent {
  std::string name;
  std::int64_t at = 0;
};

struct WatchPlan {
  const Picture* desktop = nullptr;
  const Picture* desktop_raised = nullptr;  // with the raised window
  std::vector<WatchedFrame> frames;         // in the order sent
  std::vector<WatchedEvent> events;         // for the messages: what the test did when
  std::int64_t from = 0;                    // judged from (the desktop settled)
  std::int64_t until = 0;                   // judged until (the references' pass starts)
  std::int64_t raised = 0;                  // a window raised above the overlay (0: none)
  std::int64_t raised_viewable = 0;         // it was viewable in X (mapped by the window manager; 0: not seen)
  std::int64_t restacked = 0;               // the overlay above it again in the X stacking order (0: not seen)
  XRect raised_window;                      // its place on screen
  std::int64_t stopped = 0;                 // the local stop (0: none)
  std::int64_t expiry_margin = 1'000'000;   // a frame's picture allowed that long after its expiry
  int shading = 2;                          // a pixel within this of the reference in each channel
  // Where a compositor paints the screen, once X had what the program did (the overlay above the
  // raised window in the stacking order; its window unmapped within stop_bound of the local
  // stop: the program's part), how much longer the screen may take to show it (the compositor's
  // part, slow beside busy processes).
  std::int64_t compositor_grace = 0;
  std::int64_t stop_bound = 2'000'000;      // the local stop on screen within it
  // When the overlay's window was seen unmapped in X after the local stop (0: not seen). Where a
  // compositor paints the screen and that came within stop_bound (the program's part), the
  // screen may take compositor_grace longer to show it.
  std::int64_t unmapped = 0;
  std::string case_name;                    // the pictures' file names
};

// What the judge measured, in microseconds (-1: never seen). For each frame, from its sending to
// the first sample that shows a pixel of it (one of its settled picture found neither on the
// desktop nor in the frame before) and to the first sample equal to its settled picture; from
// the raise to the window covered again; from the local stop to the guidance off the screen;
// and how long the samples judged wrong were on screen, in how many samples.
struct WatchTimes {
  std::vector<std::int64_t> first_pixel;
  std::vector<std::int64_t> whole;
  std::int64_t covered = -1;
  std::int64_t stopped = -1;
  std::int64_t wrong = 0;
  int wrong_samples = 0;
};

// What the judge made of a run: the program's faults, each a sentence (any fails the test), and,
// when the watch missed some of the screen, why the samples could not judge the run whole (empty
// when they could). A frame not seen within its life, the raised window not seen covered again
// before the local stop, or the local stop not seen in time is a fault when the watch sampled the
// screen at the time it was due by, else it is part of the inconclusive reason.
struct Verdict {
  std::vector<std::string> faults;
  std::string inconclusive;
};

class Judge {
 public:
  Judge(const WatchPlan& plan, ScreenWatch& watch) : plan_(plan), watch_(watch) {
    const Picture& d = *plan_.desktop;
    boxes_.assign(d.pixels.size(), 0);
    auto add = [&](const Picture* frame, const Picture* desk) {
      if (frame == nullptr || desk == nullptr) return;
      for (int y = 0; y < d.height; ++y) {
        for (int x = 0; x < d.width; ++x) {
          if (frame->at(x, y) == desk->at(x, y)) continue;
          for (int dy = -3; dy <= 3; ++dy) {
            for (int dx = -3; dx <= 3; ++dx) {
              const int nx = x + dx;
              const int ny = y + dy;
              if (nx >= 0 && ny >= 0 && nx < d.width && ny < d.height) boxes_[static_cast<std::size_t>(ny) * d.width + nx] = 1;
            }
          }
        }
      }
    };
    for (const auto& frame : plan_.frames) {
      add(frame.settled, plan_.desktop);
      add(frame.settled_raised, plan_.desktop_raised);
    }
    for (const auto& frame : plan_.frames) {
      add_ring(frame.settled, plan_.desktop);
      add_ring(frame.settled_raised, plan_.desktop_raised);
    }
    shown_.assign(plan_.frames.size(), std::nullopt);
    first_pixel_.assign(plan_.frames.size(), std::nullopt);
    gone_.assign(plan_.frames.size(), std::string());
  }

  // Every fault found, each a sentence, and whether the samples sufficed to judge the run
  // whole. `notes` gets the measured delays (benchmark figures).
  Verdict judge(std::string& notes) {
    const auto& samples = watch_.read();
    gaps_.clear();
    std::int64_t previous = 0;       // the last sample's `before`, on the monotonic clock
    std::int64_t previous_real = 0;  // and on the real one
    std::int64_t previous_reply = 0;  // its wait for the reply
    std::int64_t longest_gap = 0;
    std::int64_t longest_request = 0;
    for (const Sample& sample : samples) {
      if (sample.after < plan_.from || sample.before > plan_.until) continue;
      // Measured on the monotonic clock: a wall clock set meanwhile misses nothing of the screen.
      if (previous != 0) {
        const std::int64_t gap = sample.steady_before - previous;
        longest_gap = std::max(longest_gap, gap);
        if (gap > kMissed) gaps_.push_back({sample.before - gap, sample.after, gap, previous_reply});
      } else if (sample.before - plan_.from > kMissed) {
        gaps_.push_back({plan_.from, sample.after, sample.before - plan_.from, 0});
      }
      previous = sample.steady_before;
      previous_real = sample.before;
      previous_reply = sample.after - sample.before;
      longest_request = std::max(longest_request, sample.after - sample.before);
      look(sample);
    }
    // A watch that stopped sampling before the end missed the rest.
    const std::int64_t last = previous_real != 0 ? previous_real : plan_.from;
    if (plan_.until - last > kMissed) gaps_.push_back({last, plan_.until, plan_.until - last, 0});
    close_episode();

    Verdict verdict;
    // What should have been on screen by a time and was not seen: a frame within its life, the
    // raised window covered again, the stop's desktop. Each stays on screen once there until
    // that time (a frame until its expiry, the next frame's sending or the local stop; withdrawn
    // earlier, it is a fault anyway), so samples taken up to that time would have seen it: the
    // program's fault when the watch sampled that time, else the run cannot judge it.
    std::vector<std::string> unjudged;
    auto late = [&](std::string what, std::int64_t by) {
      if (const Gap* gap = missed_at(by)) {
        unjudged.push_back(what + ", while the watch missed " + std::to_string(gap->length / 1000) + " ms of the screen from " +
                           when(gap->from));
      } else {
        verdict.faults.push_back(std::move(what));
      }
    };
    for (const auto& episode : episodes_) verdict.faults.push_back(episode);
    for (std::size_t i = 0; i < plan_.frames.size(); ++i) {
      const auto& frame = plan_.frames[i];
      if (!shown_[i] || *shown_[i] > frame.expires) {
        std::int64_t by = frame.expires;
        if (i + 1 < plan_.frames.size()) by = std::min(by, plan_.frames[i + 1].sent);
        if (plan_.stopped > frame.sent) by = std::min(by, plan_.stopped);
        late(frame.name + ", sent at " + when(frame.sent) + ", was not on screen within its life (until " +
                 when(frame.expires) + ")" + (shown_[i] ? ", only at " + when(*shown_[i]) : std::string()),
             by);
      } else {
        notes += frame.name + " on screen " + std::to_string((*shown_[i] - frame.sent) / 1000) + " ms after it was sent\n";
      }
    }
    // What the run could not judge, however well the watch sampled it.
    std::string unjudgeable;
    if (plan_.raised != 0) {
      // The cover, once on screen, stays there until the local stop: samples up to the stop would
      // have seen it, whatever it took to come. But a window manager slower than the frame's life
      // brings the raised window on screen with no frame left to cover it.
      const std::int64_t cover_by = plan_.stopped != 0 ? plan_.stopped : plan_.until;
      std::int64_t frame_end = 0;  // of the frame on screen when the window was raised
      for (const auto& frame : plan_.frames) {
        if (frame.sent <= plan_.raised) frame_end = frame.expires;
      }
      const std::string in_x =
          (plan_.raised_viewable != 0 ? "X had it viewable from " + when(plan_.raised_viewable)
                                      : std::string("X never had it viewable")) +
          (plan_.restacked != 0 ? " and the overlay above it in the stacking order from " + when(plan_.restacked)
                                : std::string(", the overlay never above it in the stacking order"));
      if (!covered_ && plan_.raised_viewable >= frame_end) {
        unjudgeable = "the raised window was viewable in X only at " + when(plan_.raised_viewable) +
                      ", after the frame's end at " + when(frame_end) + ": no frame was left to cover it";
      } else if (!covered_ && plan_.restacked != 0 && plan_.compositor_grace > 0 &&
          cover_by < plan_.restacked + plan_.compositor_grace) {
        // The program's part was done; the compositor had not painted it yet when the local stop
        // took the guidance off.
        notes += "the raised window: the overlay above it in the X stacking order " +
                 std::to_string((plan_.restacked - plan_.raised) / 1000) +
                 " ms after the raise, not yet painted so by the compositor at the local stop\n";
      } else if (!covered_) {
        std::string meanwhile;
        for (const auto& [name, count] : while_raised_) {
          meanwhile += (meanwhile.empty() ? "" : ", ") + std::to_string(count) + " samples of " + name;
        }
        late("the window raised at " + when(plan_.raised) + " was never shown covered again by the overlay up to " +
                 (plan_.stopped != 0 ? "the local stop at " : std::string("the end at ")) + when(cover_by) + "; " +
                 in_x + "; the screen showed meanwhile " + (meanwhile.empty() ? std::string("no sample") : meanwhile),
             cover_by);
      } else {
        std::string in_x_after;
        if (plan_.raised_viewable != 0) {
          in_x_after = "viewable in X after " + std::to_string((plan_.raised_viewable - plan_.raised) / 1000) + " ms";
        }
        if (plan_.restacked != 0) {
          in_x_after += (in_x_after.empty() ? "" : ", ") + std::string("the overlay above it in the X stacking order after ") +
                        std::to_string((plan_.restacked - plan_.raised) / 1000) + " ms";
        }
        notes += "the raised window covered again " + std::to_string((*covered_ - plan_.raised) / 1000) +
                 " ms after it was raised" + (in_x_after.empty() ? std::string() : " (" + in_x_after + ")") + "\n";
      }
    }
    if (plan_.stopped != 0) {
      const bool unmapped_in_time = plan_.unmapped != 0 && plan_.unmapped - plan_.stopped <= plan_.stop_bound;
      const std::int64_t screen_bound = plan_.stop_bound + (unmapped_in_time ? plan_.compositor_grace : 0);
      const std::string in_x = plan_.unmapped != 0 ? " (its window unmapped in X " +
                                                         std::to_string((plan_.unmapped - plan_.stopped) / 1000) +
                                                         " ms after it)"
                                                   : std::string(" (its window not seen unmapped in X)");
      if (!stop_seen_ || *stop_seen_ - plan_.stopped > screen_bound) {
        late("the local stop at " + when(plan_.stopped) + " did not take the guidance off the screen within " +
                 std::to_string(screen_bound / 1000) + " ms" + in_x,
             plan_.stopped + screen_bound);
      } else {
        notes += "the local stop on screen " + std::to_string((*stop_seen_ - plan_.stopped) / 1000) + " ms after it" +
                 (*stop_seen_ - plan_.stopped > plan_.stop_bound ? in_x + ", the rest the compositor's" : std::string()) +
                 "\n";
      }
    }
    if (stale_samples_ > 0) {
      notes += "the compositor showed an earlier picture of its own, without the raised window, for " +
               std::to_string(stale_ / 1000) + " ms (" + std::to_string(stale_samples_) + " samples)\n";
    }
    measure();
    notes += "longest interval between two samples: " + std::to_string(longest_gap / 1000) +
             " ms; longest wait for the screen's reply: " + std::to_string(longest_request / 1000) + " ms\n";
    if (!gaps_.empty()) {
      const Gap& longest = *std::ranges::max_element(gaps_, {}, &Gap::length);
      verdict.inconclusive = "the watch missed " + std::to_string(longest.length / 1000) + " ms of the screen from " +
                             when(longest.from) + ", " + std::to_string(longest.reply / 1000) +
                             " ms of it waiting for the screen's reply";
      if (gaps_.size() > 1) {
        verdict.inconclusive += " (and more than " + std::to_string(kMissed / 1000) + " ms " +
                                std::to_string(gaps_.size() - 1) + " other times)";
      }
      verdict.inconclusive += ": too few samples to judge";
      for (const auto& what : unjudged) verdict.inconclusive += "; " + what;
    }
    if (!unjudgeable.empty()) verdict.inconclusive += (verdict.inconclusive.empty() ? "" : "; ") + unjudgeable;
    return verdict;
  }

  // The figures of the last judge().
  const WatchTimes& times() const { return times_; }

 private:
  // The longest interval between two samples that still shows every picture on screen long
  // enough to be judged.
  static constexpr std::int64_t kMissed = 100'000;
  // A span of the screen the watch missed: from its last sample before to its first after.
  struct Gap {
    std::int64_t from = 0;  // real time, microseconds
    std::int64_t to = 0;
    std::int64_t length = 0;
    std::int64_t reply = 0;  // of it, the wait for the screen's reply to the sample that starts it
  };
  // The span missed around that time, or null when the watch sampled the screen then.
  const Gap* missed_at(std::int64_t at) const {
    for (const Gap& gap : gaps_) {
      if (gap.from < at && gap.to > at) return &gap;
    }
    return nullptr;
  }

  struct Allowed {
    const Picture* picture;
    std::string name;
    int frame;  // -1: the desktop alone
  };

  // "+1234 ms (120 ms after the second frame was sent)", from the first event.
  std::string when(std::int64_t at) const {
    const std::int64_t origin = plan_.events.empty() ? plan_.from : plan_.events.front().at;
    const std::int64_t since = (at - origin) / 1000;
    std::string out = (since < 0 ? "" : "+") + std::to_string(since) + " ms";
    const WatchedEvent* last = nullptr;
    for (const auto& event : plan_.events) {
      if (event.at <= at) last = &event;
    }
    if (last != nullptr && last != &plan_.events.front()) {
      out += " (" + std::to_string((at - last->at) / 1000) + " ms after " + last->name + ")";
    }
    return out;
  }

  const Picture& picture(int id) {
    auto it = pictures_.find(id);
    if (it == pictures_.end()) it = pictures_.emplace(id, watch_.picture(id)).first;
    return it->second;
  }

  // Where a frame paints (it differs from its desktop there) and the two pixels around, where
  // the smoothing of its edges and of its translucent parts may come out otherwise from one
  // drawing to the next.
  void add_ring(const Picture* frame, const Picture* desk) {
    if (frame == nullptr || desk == nullptr) return;
    const int w = frame->width;
    const int h = frame->height;
    std::vector<std::uint8_t> mask(frame->pixels.size(), 0);
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (frame->pixels[i] == desk->pixels[i]) continue;
      mask[i] |= kPainted;
      const int x = static_cast<int>(i % static_cast<std::size_t>(w));
      const int y = static_cast<int>(i / static_cast<std::size_t>(w));
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int nx = x + dx;
          const int ny = y + dy;
          if (nx >= 0 && ny >= 0 && nx < w && ny < h) mask[static_cast<std::size_t>(ny) * w + nx] |= kSmoothed;
        }
      }
    }
    masks_[frame] = Masks{desk, std::move(mask)};
  }

  // A pixel as the reference shows it: within `shading` in each channel (rounding); where a frame
  // paints or next to it, within 64 (the smoothing of edges and translucent fills), but never
  // black, never the page's background, and never the bare desktop where the frame paints
  // plainly.
  bool pixel_like(std::uint32_t p, const Picture* reference, std::size_t index) const {
    const std::uint32_t r = reference->pixels[index];
    if (p == r || near(p, r, plan_.shading)) return true;
    const auto masks = masks_.find(reference);
    if (masks == masks_.end() || (masks->second.mask[index] & kSmoothed) == 0) return false;
    if (p == 0x000000 || p == 0xF5F7FB) return false;
    const std::uint32_t d = masks->second.desk->pixels[index];
    if ((masks->second.mask[index] & kPainted) != 0 && p == d && !near(r, d, 24)) return false;
    return near(p, r, 64);
  }

  // At most this many pixels of a picture may be off the reference it shows, none of them black
  // or the page's background (the faintest smoothing of an edge, blended otherwise).
  static constexpr long kStrayPixels = 32;
  bool stray_allowed(std::uint32_t p, long& strays) const {
    return p != 0x000000 && p != 0xF5F7FB && ++strays <= kStrayPixels;
  }

  bool same(int id, const Picture* reference) {
    const auto key = std::make_pair(id, reference);
    auto it = same_.find(key);
    if (it == same_.end()) {
      const Picture& shot = picture(id);
      bool like = shot.pixels.size() == reference->pixels.size();
      long strays = 0;
      for (std::size_t i = 0; like && i < shot.pixels.size(); ++i) {
        like = pixel_like(shot.pixels[i], reference, i) || stray_allowed(shot.pixels[i], strays);
      }
      it = same_.emplace(key, like).first;
    }
    return it->second;
  }

  bool in_zone(int x, int y) const {
    const XRect& r = plan_.raised_window;
    return x >= r.x - 2 && y >= r.y - 2 && x < r.x + r.width + 2 && y < r.y + r.height + 2;
  }

  // While the raised window appears and the overlay comes back above it: within the window's
  // place every pixel is one of the desktop's or the current frame's, before or after the
  // raise; elsewhere the screen is one of `allowed` exactly.
  std::optional<std::string> raising_match(int id, const std::vector<Allowed>& allowed, const Picture* current_raised) {
    const Picture& shot = picture(id);
    if (shot.pixels.size() != plan_.desktop->pixels.size()) return std::nullopt;
    for (const Allowed& a : allowed) {
      bool outside_same = true;
      bool inside_known = true;
      long strays = 0;
      for (int y = 0; y < shot.height && outside_same && inside_known; ++y) {
        for (int x = 0; x < shot.width; ++x) {
          const std::uint32_t p = shot.at(x, y);
          const std::size_t index = static_cast<std::size_t>(y) * shot.width + x;
          if (!in_zone(x, y)) {
            if (!pixel_like(p, a.picture, index) && !stray_allowed(p, strays)) {
              outside_same = false;
              break;
            }
            continue;
          }
          const bool known = pixel_like(p, a.picture, index) || pixel_like(p, plan_.desktop, index) ||
                             pixel_like(p, plan_.desktop_raised, index) ||
                             (current_raised != nullptr && pixel_like(p, current_raised, index)) ||
                             stray_allowed(p, strays);
          if (!known) {
            inside_known = false;
            break;
          }
        }
      }
      if (outside_same && inside_known) return a.name;
    }
    return std::nullopt;
  }

  void measure() {
    times_ = WatchTimes{};
    for (std::size_t i = 0; i < plan_.frames.size(); ++i) {
      const std::int64_t sent = plan_.frames[i].sent;
      times_.first_pixel.push_back(first_pixel_[i] ? *first_pixel_[i] - sent : -1);
      times_.whole.push_back(shown_[i] ? *shown_[i] - sent : -1);
    }
    if (plan_.raised != 0 && covered_) times_.covered = *covered_ - plan_.raised;
    if (plan_.stopped != 0 && stop_seen_) times_.stopped = *stop_seen_ - plan_.stopped;
    times_.wrong = wrong_;
    times_.wrong_samples = wrong_samples_;
  }

  // Whether the picture shows a pixel of the frame: one where its settled picture differs from
  // the desktop and from the frame before, as the settled picture has it.
  bool shows_pixel_of(int id, std::size_t frame) {
    const auto key = std::make_pair(id, frame);
    auto it = pixel_of_.find(key);
    if (it != pixel_of_.end()) return it->second;
    const Picture* settled = plan_.frames[frame].settled;
    const Picture* before = frame > 0 ? plan_.frames[frame - 1].settled : nullptr;
    const Picture& shot = picture(id);
    bool found = false;
    if (settled != nullptr && shot.pixels.size() == settled->pixels.size()) {
      for (std::size_t i = 0; i < shot.pixels.size() && !found; ++i) {
        const std::uint32_t s = settled->pixels[i];
        if (near(s, plan_.desktop->pixels[i], 2)) continue;
        if (before != nullptr && before->pixels.size() == shot.pixels.size() && near(s, before->pixels[i], 2)) continue;
        found = near(shot.pixels[i], s, 2);
      }
    }
    return pixel_of_.emplace(key, found).first->second;
  }

  void look(const Sample& sample) {
    for (std::size_t i = 0; i < plan_.frames.size(); ++i) {
      if (!first_pixel_[i] && plan_.frames[i].sent <= sample.after && shows_pixel_of(sample.picture, i)) {
        first_pixel_[i] = sample.after;
      }
    }
    const bool raised_now = plan_.raised != 0 && sample.after >= plan_.raised;
    // From the raise until the screen shows the window covered again, however long that takes
    // (a busy window manager maps it late, a busy program raises the overlay late), the window
    // may show above the frame's items; without a cover by the local stop the run fails.
    const bool raising = raised_now && !covered_;
    // Once the local stop came, the raised window stands on the desktop whether or not the screen
    // had shown it covered again: there is no overlay left to cover it.
    const bool stopped_now = plan_.stopped != 0 && sample.after >= plan_.stopped;
    const bool desk_raised = raised_now && (!raising || stopped_now);
    const Picture* desk = desk_raised ? plan_.desktop_raised : plan_.desktop;
    auto on_desk = [&](std::size_t i) { return desk_raised ? plan_.frames[i].settled_raised : plan_.frames[i].settled; };

    // The frame sent last, and the one before while that one is not on screen yet.
    int current = -1;
    for (std::size_t i = 0; i < plan_.frames.size(); ++i) {
      if (plan_.frames[i].sent <= sample.after) current = static_cast<int>(i);
    }
    std::vector<Allowed> allowed{{desk, "the desktop", -1}};
    auto allow = [&](int i, const std::string& how) {
      const auto& frame = plan_.frames[static_cast<std::size_t>(i)];
      const Picture* settled = on_desk(static_cast<std::size_t>(i));
      if (settled == nullptr || !gone_[static_cast<std::size_t>(i)].empty()) return;
      if (sample.before >= frame.expires + plan_.expiry_margin) return;
      allowed.push_back({settled, "the desktop with " + frame.name + how, i});
    };
    if (current >= 0) allow(current, "");
    if (current >= 1 && !shown_[static_cast<std::size_t>(current)]) allow(current - 1, " (before it is replaced)");

    std::optional<Allowed> matched;
    for (const Allowed& a : allowed) {
      if (same(sample.picture, a.picture)) matched = a;
    }
    if (!matched && raising) {
      const Picture* current_raised = current >= 0 ? plan_.frames[static_cast<std::size_t>(current)].settled_raised : nullptr;
      auto cached = raising_.find(sample.picture);
      if (cached == raising_.end()) {
        cached = raising_.emplace(sample.picture, raising_match(sample.picture, allowed, current_raised)).first;
      }
      if (cached->second) matched = Allowed{nullptr, *cached->second, -2};
    }
    if (raising && current >= 0) {
      const Picture* target = plan_.frames[static_cast<std::size_t>(current)].settled_raised;
      if (target != nullptr && same(sample.picture, target)) {
        covered_ = sample.after;
        matched = Allowed{target, "the desktop with the raised window and " + plan_.frames[static_cast<std::size_t>(current)].name, current};
      }
    }
    if (!matched && stale_buffer(sample, desk_raised, current)) {
      close_episode();
      ++stale_samples_;
      stale_ += sample.after - sample.before;
      return;
    }
    if (!matched) {
      fault(sample, allowed, desk, current);
      return;
    }
    close_episode();
    // What the screen showed from the raise until the cover or the local stop (the message of a
    // cover never seen).
    if (raising && !stopped_now) ++while_raised_[matched->name];
    if (matched->frame >= 0) {
      const auto i = static_cast<std::size_t>(matched->frame);
      if (!shown_[i]) shown_[i] = sample.after;
      if (matched->frame == current && current >= 1 && gone_[i - 1].empty()) {
        gone_[i - 1] = "replaced by " + plan_.frames[i].name + " at " + when(sample.after);
      }
    } else if (matched->frame == -1) {
      for (std::size_t i = 0; i < plan_.frames.size(); ++i) {
        if (!gone_[i].empty() || !shown_[i]) continue;
        if (plan_.stopped != 0 && sample.after >= plan_.stopped) {
          gone_[i] = "taken off by the local stop at " + when(sample.after);
          if (!stop_seen_) stop_seen_ = sample.after;
        } else if (sample.before >= plan_.frames[i].expires) {
          gone_[i] = "cleared at its expiry, at " + when(sample.after);
        }
      }
      if (plan_.stopped != 0 && sample.after >= plan_.stopped && !stop_seen_) stop_seen_ = sample.after;
    }
  }

  // A compositor may put an earlier picture of its own back on the screen for a moment: a
  // buffer it painted before the raise, kept for reuse (seen with picom), or one it still shows
  // after the local stop because it has not painted the raise yet (a compositor beside busy
  // processes). Once the screen showed the raised window covered again, or once the local stop
  // came, no state of the X windows can show the desktop or a frame without it while it stays
  // mapped (the overlay's clear pixels show what is beneath), so such a picture is the
  // compositor's, noted and not judged; the local stop must still reach the screen in time. The
  // program's faults still show: a frame it put back would show with the raised window beneath.
  bool stale_buffer(const Sample& sample, bool desk_raised, int current) {
    if (plan_.compositor_grace == 0 || !desk_raised) return false;
    const bool after_cover = covered_ && sample.before > *covered_;
    const bool after_stop = plan_.stopped != 0 && sample.before >= plan_.stopped;
    if (!after_cover && !after_stop) return false;
    if (same(sample.picture, plan_.desktop)) return true;
    for (int i = 0; i <= current; ++i) {
      const Picture* settled = plan_.frames[static_cast<std::size_t>(i)].settled;
      if (settled != nullptr && same(sample.picture, settled)) return true;
    }
    return false;
  }

  void fault(const Sample& sample, const std::vector<Allowed>& allowed, const Picture* desk, int current) {
    std::string what;
    std::string kind;
    for (std::size_t i = 0; i < plan_.frames.size() && what.empty(); ++i) {
      kind = plan_.frames[i].name;
      for (const Picture* settled : {plan_.frames[i].settled, plan_.frames[i].settled_raised}) {
        if (settled == nullptr || !same(sample.picture, settled) || !what.empty()) continue;
        if (!gone_[i].empty()) what = plan_.frames[i].name + " again, after it was " + gone_[i];
        else if (sample.before >= plan_.frames[i].expires + plan_.expiry_margin) {
          what = plan_.frames[i].name + " still on screen " +
                 std::to_string((sample.before - plan_.frames[i].expires) / 1000) + " ms after its expiry";
          kind += " late";
        } else if (static_cast<int>(i) > current) {
          what = plan_.frames[i].name + " before it was sent";
        } else {
          what = plan_.frames[i].name + " out of its turn";
        }
      }
    }
    if (what.empty()) {
      what = describe(sample.picture, allowed, desk);
      kind = "unknown";
    }
    if (episode_ && episode_kind_ == kind) {
      ++episode_samples_;
      episode_end_ = sample.after;
      return;
    }
    close_episode();
    episode_ = true;
    episode_kind_ = kind;
    episode_what_ = what;
    episode_start_ = sample.before;
    episode_end_ = sample.after;
    episode_samples_ = 1;
    if (written_ < 3) {
      const auto file = std::filesystem::path(KADREL_PICTURE_FOLDER) /
                        ("watch-" + plan_.case_name + "-" + std::to_string(++written_) + ".ppm");
      write_ppm(picture(sample.picture), file);
      episode_what_ += " [" + file.string() + "]";
    }
  }

  void close_episode() {
    if (!episode_) return;
    episode_ = false;
    wrong_ += episode_end_ - episode_start_;
    wrong_samples_ += episode_samples_;
    episodes_.push_back("from " + when(episode_start_) + " for " + std::to_string((episode_end_ - episode_start_) / 1000) +
                        " ms (" + std::to_string(episode_samples_) + " samples) the screen showed " + episode_what_);
  }

  // What an unknown picture holds: black pixels, the page's own background, pixels of frames
  // not allowed now, changes outside every frame's boxes, and how far it is from the nearest
  // allowed picture.
  std::string describe(int id, const std::vector<Allowed>& allowed, const Picture* desk) {
    const Picture& shot = picture(id);
    if (shot.pixels.size() != desk->pixels.size()) return "a picture of another size";
    long black = 0;
    long background = 0;
    long outside = 0;
    std::map<std::size_t, long> stale;
    std::vector<long> apart(allowed.size(), 0);
    for (int y = 0; y < shot.height; ++y) {
      for (int x = 0; x < shot.width; ++x) {
        const std::uint32_t p = shot.at(x, y);
        const std::size_t index = static_cast<std::size_t>(y) * shot.width + x;
        bool known = false;
        for (std::size_t a = 0; a < allowed.size(); ++a) {
          if (pixel_like(p, allowed[a].picture, index)) known = true;
          else ++apart[a];
        }
        if (known) continue;
        if (p == 0x000000) ++black;
        if (p == 0xF5F7FB) ++background;
        const bool zone = plan_.raised != 0 && in_zone(x, y);
        if (!zone && boxes_[static_cast<std::size_t>(y) * shot.width + x] == 0 && p != desk->at(x, y)) ++outside;
        for (std::size_t i = 0; i < plan_.frames.size(); ++i) {
          for (const Picture* settled : {plan_.frames[i].settled, plan_.frames[i].settled_raised}) {
            if (settled != nullptr && settled->at(x, y) == p && p != desk->at(x, y)) {
              ++stale[i];
              break;
            }
          }
        }
      }
    }
    std::string names;
    for (const Allowed& a : allowed) names += (names.empty() ? "" : "; ") + a.name;
    std::string out = "none of the allowed pictures (" + names + "): " + std::to_string(black) + " black pixels, " +
                      std::to_string(background) + " of the page's background #f5f7fb, ";
    for (const auto& [i, count] : stale) out += std::to_string(count) + " of " + plan_.frames[i].name + ", ";
    out += std::to_string(outside) + " changed outside the frames' boxes";
    std::size_t nearest = 0;
    for (std::size_t a = 1; a < allowed.size(); ++a) {
      if (apart[a] < apart[nearest]) nearest = a;
    }
    out += "; nearest: " + allowed[nearest].name + ", " + std::to_string(apart[nearest]) + " pixels apart";
    return out;
  }

  const WatchPlan& plan_;
  ScreenWatch& watch_;
  std::vector<std::uint8_t> boxes_;  // 1 where some frame paints (three pixels around)
  std::map<int, Picture> pictures_;
  std::map<std::pair<int, const Picture*>, bool> same_;
  std::map<int, std::optional<std::string>> raising_;  // while the raised window appears
  static constexpr std::uint8_t kPainted = 1;
  static constexpr std::uint8_t kSmoothed = 2;
  struct Masks {
    const Picture* desk = nullptr;
    std::vector<std::uint8_t> mask;
  };
  std::map<const Picture*, Masks> masks_;  // by frame picture
  std::vector<std::optional<std::int64_t>> shown_;
  std::vector<std::optional<std::int64_t>> first_pixel_;  // the first sample with a pixel of the frame
  std::map<std::pair<int, std::size_t>, bool> pixel_of_;
  std::int64_t wrong_ = 0;  // microseconds of samples judged wrong
  std::int64_t stale_ = 0;  // microseconds of the compositor's earlier pictures
  int stale_samples_ = 0;
  int wrong_samples_ = 0;
  WatchTimes times_;
  std::vector<std::string> gone_;  // why a frame may not come back; empty while it may
  std::optional<std::int64_t> covered_;
  std::map<std::string, int> while_raised_;  // samples by what they showed
  std::optional<std::int64_t> stop_seen_;
  bool episode_ = false;
  std::string episode_kind_;
  std::string episode_what_;
  std::int64_t episode_start_ = 0;
  std::int64_t episode_end_ = 0;
  int episode_samples_ = 0;
  std::vector<std::string> episodes_;
  int written_ = 0;
  std::vector<Gap> gaps_;  // the spans the watch missed
};

}  // namespace kadrel::guidance::scene
