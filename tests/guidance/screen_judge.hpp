#pragma once
// The judge of the watched tests: every sample the screen watch took, held against the pictures
// allowed at its time by the plan of what the test did when. A pure function of the plan, the
// samples and their pictures (no display), so that it is tested on recorded cases of its own.
// Header-only.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "guidance/picture.hpp"

namespace kadrel::guidance::scene {

struct Sample {
  std::int64_t before = 0;  // the request sent
  std::int64_t after = 0;   // its reply read: the picture was on screen at some time between
  int picture = -1;
  std::int64_t steady_before = 0;  // `before` on the monotonic clock
};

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

// A span of real time, in microseconds.
struct Span {
  std::int64_t from = 0;
  std::int64_t to = 0;  // 0: not ended by the end of the run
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
  // The overlay above it again in the X stacking order (0: not seen): for the messages alone, it
  // is not on screen yet where a compositor paints.
  std::int64_t restacked = 0;
  XRect raised_window;                      // its place on screen
  std::int64_t stopped = 0;                 // the local stop (0: none)
  std::int64_t expiry_margin = 1'000'000;   // a frame's picture allowed that long after its expiry
  int shading = 2;                          // a pixel within this of the reference in each channel
  // Where a compositor paints the screen, once the X server had the overlay's window unmapped
  // within stop_bound of the local stop (the program's part), how much longer the screen may take
  // to show it (the compositor's part, slow beside busy processes). Never for the cover: that
  // one is judged on the screen alone.
  std::int64_t compositor_grace = 0;
  std::int64_t stop_bound = 2'000'000;      // the local stop on screen within it
  // When the test's loop saw the overlay's window unmapped in X after the local stop (0: not
  // seen); where overlay_in_x holds the X server's own word, that takes its place.
  std::int64_t unmapped = 0;
  // The X server's side, as the watch heard it from the server: when a window of the overlay was
  // on the X screen (mapped), and when the server answered a round trip late (it did nothing for
  // any client meanwhile). Read only to tell whose part a late screen was (a frame on screen
  // after its end, the local stop), never in place of the screen.
  std::vector<Span> overlay_in_x;
  std::vector<Span> server_stalls;
  // The program's part of a frame's end: the overlay off the X screen within it.
  std::int64_t take_down_bound = 1'000'000;
  std::string case_name;                    // the pictures' file names
  std::filesystem::path picture_folder;     // where the pictures of faults go (empty: nowhere)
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
// when the samples could not judge the run whole, why (empty when they could). A frame not seen
// within its life, the raised window not seen covered again within the frame's life, or the
// local stop not seen in time is a fault when the watch sampled the screen at the time it was
// due by, else it is part of the inconclusive reason. A frame still on screen after its end is a
// fault, unless the machine stalled at that end (the watch missed the screen, or the X server
// answered nobody) and the X server had the overlay off its screen in time: then the screen
// caught up late, and the run could not judge it.
struct Verdict {
  std::vector<std::string> faults;
  std::string inconclusive;
};

// Whether a picture on screen is a reference picture as the screen draws it: each pixel within
// `shading` of it in each channel (rounding); where a frame paints or next to it, within 64 (the
// smoothing of edges and translucent fills, which may come out otherwise from one drawing to the
// next), but never black, never the page's background, and never the bare desktop where the
// frame paints plainly; and at most 32 pixels off it, none of them black or the page's
// background (the faintest smoothing of an edge, blended otherwise).
class Likeness {
 public:
  explicit Likeness(int shading) : shading_(shading) {}

  // A frame's picture over its desktop: where it paints (it differs from its desktop there) and
  // the two pixels around.
  void add(const Picture* frame, const Picture* desk) {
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

  bool pixel_like(std::uint32_t p, const Picture* reference, std::size_t index) const {
    const std::uint32_t r = reference->pixels[index];
    if (p == r || near(p, r, shading_)) return true;
    const auto masks = masks_.find(reference);
    if (masks == masks_.end() || (masks->second.mask[index] & kSmoothed) == 0) return false;
    if (p == 0x000000 || p == 0xF5F7FB) return false;
    const std::uint32_t d = masks->second.desk->pixels[index];
    if ((masks->second.mask[index] & kPainted) != 0 && p == d && !near(r, d, 24)) return false;
    return near(p, r, 64);
  }

  bool stray_allowed(std::uint32_t p, long& strays) const {
    return p != 0x000000 && p != 0xF5F7FB && ++strays <= kStrayPixels;
  }

  bool same(const Picture& shot, const Picture* reference) const {
    if (shot.pixels.size() != reference->pixels.size()) return false;
    long strays = 0;
    for (std::size_t i = 0; i < shot.pixels.size(); ++i) {
      if (!pixel_like(shot.pixels[i], reference, i) && !stray_allowed(shot.pixels[i], strays)) return false;
    }
    return true;
  }

 private:
  static constexpr long kStrayPixels = 32;
  static constexpr std::uint8_t kPainted = 1;
  static constexpr std::uint8_t kSmoothed = 2;
  struct Masks {
    const Picture* desk = nullptr;
    std::vector<std::uint8_t> mask;
  };
  int shading_;
  std::map<const Picture*, Masks> masks_;  // by frame picture
};

class Judge {
 public:
  // `picture_of` gives the picture a sample shows, by its number.
  Judge(const WatchPlan& plan, std::vector<Sample> samples, std::function<Picture(int)> picture_of)
      : plan_(plan), samples_(std::move(samples)), picture_of_(std::move(picture_of)), like_(plan.shading) {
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
      like_.add(frame.settled, plan_.desktop);
      like_.add(frame.settled_raised, plan_.desktop_raised);
    }
    shown_.assign(plan_.frames.size(), std::nullopt);
    first_pixel_.assign(plan_.frames.size(), std::nullopt);
    gone_.assign(plan_.frames.size(), std::string());
    cleared_.assign(plan_.frames.size(), std::nullopt);
  }

  // Every fault found, each a sentence, and whether the samples sufficed to judge the run
  // whole. `notes` gets the measured delays (benchmark figures).
  Verdict judge(std::string& notes) {
    const auto& samples = samples_;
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
        if (cleared_[i]) {
          notes += frame.name + " off the screen " + std::to_string((*cleared_[i] - frame.expires) / 1000) +
                   " ms after its expiry\n";
        }
      }
    }
    // What the run could not judge, however well the watch sampled it.
    std::string unjudgeable;
    if (plan_.raised != 0) {
      // The cover, once on screen, stays there until the frame's end or the local stop: samples up
      // to then would have seen it, whatever it took to come. The screen alone tells: a window
      // above the raised one in the X stacking order is not on screen yet where a compositor
      // paints. But a window manager slower than the frame's life brings the raised window on
      // screen with no frame left to cover it.
      std::int64_t frame_end = 0;  // of the frame on screen when the window was raised
      for (const auto& frame : plan_.frames) {
        if (frame.sent <= plan_.raised) frame_end = frame.expires;
      }
      const std::int64_t cover_by = std::min(plan_.stopped != 0 ? plan_.stopped : plan_.until, frame_end);
      const std::string in_x =
          (plan_.raised_viewable != 0 ? "X had it viewable from " + when(plan_.raised_viewable)
                                      : std::string("X never had it viewable")) +
          (plan_.restacked != 0 ? " and the overlay above it in the stacking order from " + when(plan_.restacked)
                                : std::string(", the overlay never above it in the stacking order"));
      if (!covered_ && plan_.raised_viewable >= frame_end) {
        unjudgeable = "the raised window was viewable in X only at " + when(plan_.raised_viewable) +
                      ", after the frame's end at " + when(frame_end) + ": no frame was left to cover it";
      } else if (!covered_) {
        std::string meanwhile;
        for (const auto& [name, count] : while_raised_) {
          meanwhile += (meanwhile.empty() ? "" : ", ") + std::to_string(count) + " samples of " + name;
        }
        late("the window raised at " + when(plan_.raised) + " was never shown covered again by the overlay up to " +
                 (cover_by == frame_end ? "the frame's end at " : "the local stop at ") + when(cover_by) + "; " +
                 in_x + "; the screen showed meanwhile " + (meanwhile.empty() ? std::string("no sample") : meanwhile),
             cover_by);
      } else {
        // As the test's own loop, which may be slowed with the program, saw X.
        std::string in_x_after;
        if (plan_.raised_viewable != 0) {
          in_x_after = "the test saw it viewable in X after " +
                       std::to_string((plan_.raised_viewable - plan_.raised) / 1000) + " ms";
        }
        if (plan_.restacked != 0) {
          in_x_after += (in_x_after.empty() ? "the test saw " : ", ") + std::string("the overlay above it in X's stacking order after ") +
                        std::to_string((plan_.restacked - plan_.raised) / 1000) + " ms";
        }
        notes += "the raised window covered again " + std::to_string((*covered_ - plan_.raised) / 1000) +
                 " ms after it was raised" + (in_x_after.empty() ? std::string() : " (" + in_x_after + ")") + "\n";
      }
    }
    if (plan_.stopped != 0) {
      // The X server's own word on the take-down where the watch heard it, else the test's loop's.
      std::int64_t unmapped = plan_.unmapped;
      if (!plan_.overlay_in_x.empty()) unmapped = off_x_screen(plan_.stopped).value_or(0);
      const bool unmapped_in_time = unmapped != 0 && unmapped - plan_.stopped <= plan_.stop_bound;
      const std::int64_t screen_bound = plan_.stop_bound + (unmapped_in_time ? plan_.compositor_grace : 0);
      const std::string in_x = unmapped != 0 ? " (its window unmapped in X " +
                                                   std::to_string((unmapped - plan_.stopped) / 1000) + " ms after it)"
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
    if (caught_up_samples_ > 0) {
      verdict.inconclusive += (verdict.inconclusive.empty() ? "" : "; ") + caught_up_why_ + " (" +
                              std::to_string(caught_up_ / 1000) + " ms, " + std::to_string(caught_up_samples_) +
                              " samples): not judged";
    }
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
    if (it == pictures_.end()) it = pictures_.emplace(id, picture_of_(id)).first;
    return it->second;
  }

  bool same(int id, const Picture* reference) {
    const auto key = std::make_pair(id, reference);
    auto it = same_.find(key);
    if (it == same_.end()) it = same_.emplace(key, like_.same(picture(id), reference)).first;
    return it->second;
  }
  bool pixel_like(std::uint32_t p, const Picture* reference, std::size_t index) const {
    return like_.pixel_like(p, reference, index);
  }
  bool stray_allowed(std::uint32_t p, long& strays) const { return like_.stray_allowed(p, strays); }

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
      // The window covered again: while the frame may be on screen, and counted as the cover only
      // within the frame's life.
      const auto& frame = plan_.frames[static_cast<std::size_t>(current)];
      const Picture* target = frame.settled_raised;
      if (target != nullptr && gone_[static_cast<std::size_t>(current)].empty() &&
          sample.before < frame.expires + plan_.expiry_margin && same(sample.picture, target)) {
        if (sample.before < frame.expires) covered_ = sample.after;
        matched = Allowed{target, "the desktop with the raised window and " + frame.name, current};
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
          cleared_[i] = sample.after;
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

  // When the X server had the overlay off its screen from that time on, as the server told the
  // watch: the end of the span it was on the screen in then, or that time itself when it was not
  // on the screen then; nothing while it stayed there to the end.
  std::optional<std::int64_t> off_x_screen(std::int64_t at) const {
    for (const Span& span : plan_.overlay_in_x) {
      if (span.from <= at && (span.to == 0 || span.to > at)) {
        if (span.to == 0) return std::nullopt;
        return span.to;
      }
    }
    return at;
  }

  // Why a frame's picture after its end, in that sample, is the screen catching up late after a
  // stall of the machine rather than the program's: the watch missed the screen, or the X server
  // answered nobody, in a span that ended after the frame's end and began before the screen had
  // to show it gone; the sample came within as long after that span as the screen has after a
  // frame's end; and the X server had the overlay off its screen in time (within take_down_bound
  // of the frame's end, or of the span's end, when it or the program could not run before) and
  // none of it on its screen again since. Nothing when it is the program's.
  std::optional<std::string> caught_up_late(const Sample& sample, std::size_t i) const {
    const WatchedFrame& frame = plan_.frames[i];
    const std::int64_t due = frame.expires + plan_.expiry_margin;
    std::optional<Span> stall;
    std::string stalled;
    auto consider = [&](const Span& span, const std::string& how) {
      if (span.to <= frame.expires || span.from >= due || span.from >= sample.before) return;
      if (sample.before >= span.to + plan_.expiry_margin) return;
      if (!stall || span.to > stall->to) {
        stall = span;
        stalled = how;
      }
    };
    for (const Gap& gap : gaps_) {
      consider(Span{gap.from, gap.to}, "the watch missed " + std::to_string(gap.length / 1000) + " ms of the screen from " +
                                           when(gap.from) + ", " + std::to_string(gap.reply / 1000) +
                                           " ms of it waiting for the screen's reply");
    }
    for (const Span& span : plan_.server_stalls) {
      consider(span, "the X server answered nobody for " + std::to_string((span.to - span.from) / 1000) + " ms from " +
                         when(span.from));
    }
    if (!stall) return std::nullopt;
    const auto gone = off_x_screen(frame.expires);
    if (!gone) return std::nullopt;
    const std::int64_t off = *gone;
    if (off > std::max(frame.expires, stall->to) + plan_.take_down_bound) return std::nullopt;
    for (const Span& span : plan_.overlay_in_x) {
      if (span.from > off && span.from <= sample.before) return std::nullopt;
    }
    return "right after a stall of the machine at the frame's end (" + stalled + "), where the X server had the " +
           "overlay off its screen " + std::to_string((off - frame.expires) / 1000) +
           " ms after the frame's end: the screen caught up late";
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
          if (auto why = caught_up_late(sample, i)) {
            close_episode();
            if (caught_up_samples_++ == 0) caught_up_why_ = "the screen showed " + what + " " + *why;
            caught_up_ += sample.after - sample.before;
            return;
          }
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
    if (written_ < 3 && !plan_.picture_folder.empty()) {
      const auto file = plan_.picture_folder / ("watch-" + plan_.case_name + "-" + std::to_string(++written_) + ".ppm");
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
  std::vector<Sample> samples_;
  std::function<Picture(int)> picture_of_;
  std::vector<std::uint8_t> boxes_;  // 1 where some frame paints (three pixels around)
  std::map<int, Picture> pictures_;
  std::map<std::pair<int, const Picture*>, bool> same_;
  std::map<int, std::optional<std::string>> raising_;  // while the raised window appears
  Likeness like_;
  std::vector<std::optional<std::int64_t>> shown_;
  std::vector<std::optional<std::int64_t>> first_pixel_;  // the first sample with a pixel of the frame
  std::map<std::pair<int, std::size_t>, bool> pixel_of_;
  std::int64_t wrong_ = 0;  // microseconds of samples judged wrong
  std::int64_t stale_ = 0;  // microseconds of the compositor's earlier pictures
  int stale_samples_ = 0;
  // The screen catching up late after a stall: how long, in how many samples, and why the first.
  std::int64_t caught_up_ = 0;
  int caught_up_samples_ = 0;
  std::string caught_up_why_;
  int wrong_samples_ = 0;
  WatchTimes times_;
  std::vector<std::string> gone_;  // why a frame may not come back; empty while it may
  std::vector<std::optional<std::int64_t>> cleared_;  // the desktop seen again after its expiry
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
