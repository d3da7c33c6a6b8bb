#pragma once
// The screen watched as a user watches it, from the test's side: the watch process
// (screen_watch.cpp) and its log, a slow machine (the program pinned to one core beside busy
// processes), and what the test settles before the judge (screen_judge.hpp) holds every sample
// against the pictures allowed at its time. Header-only, with overlay_scene.hpp.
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
#include "guidance/screen_judge.hpp"
#include "support/child_process.hpp"
#include "support/fakes.hpp"
#include "support/proc_files.hpp"

namespace kadrel::guidance::scene {

// CLOCK_REALTIME in microseconds: the clock of the watch's log and of a frame's expiresAtMs.
inline std::int64_t real_now_us() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1'000;
}

// The watch process and what it wrote so far.
class ScreenWatch {
 public:
  // `avoid_cpu`: a core the watch keeps off (-1: none).
  // `compositor`: the Wayland compositor's output is read, not the X root window.
  // It may sample for 15 minutes (a sequence run again on a loaded machine), and ends with this
  // object.
  explicit ScreenWatch(int avoid_cpu = -1, bool compositor = false) {
    std::vector<std::string> args{KADREL_SCREEN_WATCH, (folder_.path() / "pictures").string(), "--period-ms", "10",
                                  "--limit-s", "900", "--x-events", "1"};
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
      } else if (line.starts_with("W ") || line.starts_with("Y ")) {
        server_event(line);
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

  // The X server's side, as the watch heard it from the server (once read): the spans in which a
  // window of that WM_WINDOW_ROLE was on its screen (mapped), one window replacing another in
  // one step within one span; and those in which it answered a round trip late.
  std::vector<Span> mapped_spans(const std::string& role) const {
    std::vector<Span> spans;
    for (const auto& [window, span] : mapped_) {
      if (span.second == role) spans.push_back({span.first, 0});
    }
    for (const auto& [span, of] : unmapped_) {
      if (of == role) spans.push_back(span);
    }
    std::ranges::sort(spans, {}, &Span::from);
    std::vector<Span> merged;
    for (const Span& span : spans) {
      if (!merged.empty() && (merged.back().to == 0 || span.from <= merged.back().to)) {
        if (merged.back().to != 0 && (span.to == 0 || span.to > merged.back().to)) merged.back().to = span.to;
        continue;
      }
      merged.push_back(span);
    }
    return merged;
  }
  const std::vector<Span>& server_stalls() const { return stalls_; }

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
  // "W AT map WINDOW ROLE", "W AT unmap WINDOW -", "Y FROM TO".
  void server_event(const std::string& line) {
    long long at = 0;
    long long to = 0;
    unsigned long window = 0;
    char what[8] = {};
    char role[64] = {};
    if (std::sscanf(line.c_str(), "Y %lld %lld", &at, &to) == 2) {
      stalls_.push_back({at, to});
    } else if (std::sscanf(line.c_str(), "W %lld %7s %lu %63s", &at, what, &window, role) == 4) {
      if (std::string(what) == "map") {
        mapped_[window] = {at, role};
      } else if (auto it = mapped_.find(window); it != mapped_.end()) {
        unmapped_.emplace_back(Span{it->second.first, at}, it->second.second);
        mapped_.erase(it);
      }
    }
  }
  std::map<unsigned long, std::pair<std::int64_t, std::string>> mapped_;  // by window: since, role
  std::vector<std::pair<Span, std::string>> unmapped_;
  std::vector<Span> stalls_;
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
    for (const pid_t tid : kadrel::testing::proc_ids("/proc/self/task")) sched_setaffinity(tid, sizeof set, &set);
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
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  for (const pid_t pid : kadrel::testing::proc_ids("/proc")) {
    const auto stat = kadrel::testing::process_stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) continue;  // ended meanwhile
    children[stat->parent].push_back(pid);
    names[pid] = stat->name;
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
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    for (const pid_t tid : kadrel::testing::proc_ids(tasks)) {
      const int policy = sched_getscheduler(tid);
      sched_param param{};
      if (policy < 0 || sched_getparam(tid, &param) != 0) continue;  // ended meanwhile
      const int plain = policy & ~SCHED_RESET_ON_FORK;
      if (plain == SCHED_OTHER || plain == SCHED_BATCH || plain == SCHED_IDLE) continue;
      std::string name = kadrel::testing::read_proc_file(tasks + std::to_string(tid) + "/comm").value_or("");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out.real_time.push_back({process, name, tid == pid, plain, param.sched_priority});
    }
  }
  return out;
}

// ---- Settled pictures ------------------------------------------------------------------------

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

}  // namespace kadrel::guidance::scene
