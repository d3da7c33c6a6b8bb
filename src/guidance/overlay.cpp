#include "guidance/overlay.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "guidance/frame.hpp"
#include "guidance/texts.hpp"
#include "app/app.hpp"
#include "app/core.hpp"
#include "technical/diagnostics.hpp"

namespace kadrel::guidance {
namespace {

std::optional<std::uint64_t> now_ms(App& app) {
  auto text = now_unix_ms_text(app.clock);
  if (!text) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

bool length_ok(const std::string& text) { return !text.empty() && text.size() <= 128; }

// The quoted, escaped name: backslash and quote escaped, the usual control escapes, any other
// control character as \u{h}.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < name.size()) {
    const auto lead = static_cast<unsigned char>(name[i]);
    char32_t c = lead;
    std::size_t length = 1;
    if (lead >= 0xF0 && i + 3 < name.size() + 0) {
      c = ((lead & 0x07) << 18) | ((name[i + 1] & 0x3F) << 12) | ((name[i + 2] & 0x3F) << 6) | (name[i + 3] & 0x3F);
      length = 4;
    } else if (lead >= 0xE0 && i + 2 < name.size()) {
      c = ((lead & 0x0F) << 12) | ((name[i + 1] & 0x3F) << 6) | (name[i + 2] & 0x3F);
      length = 3;
    } else if (lead >= 0xC0 && i + 1 < name.size()) {
      c = ((lead & 0x1F) << 6) | (name[i + 1] & 0x3F);
      length = 2;
    }
    i += length;
    switch (c) {
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string scale_text(double scale) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, scale, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

}  // namespace

bool guide_frame_authorised(App& app, const GuideFrame& frame) {
  const auto now = now_ms(app);
  if (!now) return false;
  if (frame.mode != texts::kGuideMode) return false;
  if (!frame.consentRecorded) return false;
  if (!length_ok(frame.sessionId) || !length_ok(frame.grantId) || !length_ok(frame.monitorId)) return false;
  if (!(*now < frame.expiresAtMs && frame.expiresAtMs <= *now + 5'000)) return false;
  if (frame.items.size() > 64) return false;
  if (!guide_items_valid(frame.items)) return false;
  if (!is_main_window_visible(app)) return false;
  return app.hooks.guide_session_authorised(frame);
}

std::string monitor_description(const platform::Monitor& monitor) {
  std::string out = monitor.name.empty() ? std::string("None") : "Some(" + quoted_name(monitor.name) + ")";
  out += ':' + std::to_string(monitor.x) + ':' + std::to_string(monitor.y) + ':' +
         std::to_string(monitor.width) + ':' + std::to_string(monitor.height) + ':' + scale_text(monitor.scale);
  return out;
}

Result<std::string> display_id(const platform::Monitor& monitor) {
  auto digest = sha256_hex(as_bytes(monitor_description(monitor)));
  if (!digest) return fail(digest.error());
  return "display-" + *digest;
}

platform::WindowDescription guidance_overlay_builder(App& app, std::string_view page) {
  platform::WindowDescription description;
  description.label = std::string(texts::kOverlayLabel);
  description.page = std::string(page);
  description.title = std::string(texts::kOverlayTitle);
  description.visible = false;
  description.decorations = false;
  description.transparent = true;
  description.always_on_top = true;
  description.skip_taskbar = true;
  description.focusable = false;
  description.unmanaged = true;
  description.permission_set = std::string(texts::kOverlayPermissionSet);
  // A page that becomes ready gets the frame stored while it loaded. The hand-over takes the key
  // lock, which is never taken on the UI thread.
  description.on_listen = [&app](std::string_view event) {
    if (event == texts::kGuidanceEvent) app.runtime.spawn(hand_over_stored_frame(app));
  };
  return description;
}

Status emit_guidance_frame(App& app, const GuideFrame& frame) {
  return app.platform.shell->emit(texts::kOverlayLabel, texts::kGuidanceEvent, guide_frame_json(frame));
}

Json painted_frame_name(const GuideFrame& frame) {
  return Json::array({frame.sessionId, frame.grantId, frame.sequence});
}

namespace {

void hide_and_tell(App& app) {
  auto* shell = app.platform.shell;
  if (shell == nullptr) return;
  (void)shell->emit(texts::kOverlayLabel, texts::kGuidanceEvent, Json(nullptr));
  if (shell->window_exists(texts::kOverlayLabel)) (void)shell->hide(texts::kOverlayLabel);
}

void store_frame_held(App& app, const GuideFrame& frame, Status& outcome) {
  auto stored = app.guidance.frame.lock();
  if (!stored) {
    outcome = fail(std::string(texts::kGuideUnavailable));
    return;
  }
  stored->get() = clone_guide_frame(frame);
  app.guidance.frameStored.store(true, std::memory_order_release);
  app.guidance.frameStoredWakeup.notify();
}

// With the key lock held: the window waits for the page's paint of the frame. When the overlay's
// page is ready (it listens to the guidance event), the frame counts as shown from now on and the
// page is told to read it; a page not ready yet reads it as it becomes ready, and the core hands
// it over then (hand_stored_frame).
Status hand_to_ready_page(App& app, std::optional<FrameKey>& key, const GuideFrame& frame) {
  auto* shell = app.platform.shell;
  const bool ready = shell->page_listens(texts::kOverlayLabel, texts::kGuidanceEvent);
  if (ready) key = FrameKey{frame.sessionId, frame.grantId, frame.sequence};
  // Its picture never reaches the screen after the frame's end, however late it comes.
  const auto now = now_ms(app);
  const std::uint64_t left = now && frame.expiresAtMs > *now ? frame.expiresAtMs - *now : 0;
  if (!shell->show_when_painted(texts::kOverlayLabel, painted_frame_name(frame), std::chrono::milliseconds(left))) {
    return fail(std::string(texts::kGuideUnavailable));
  }
  if (ready && !emit_guidance_frame(app, frame)) return fail(std::string(texts::kGuideUnavailable));
  return ok();
}

bool already_shown(const std::optional<FrameKey>& shown, const GuideFrame& frame) {
  return shown && shown->sessionId == frame.sessionId && shown->grantId == frame.grantId &&
         frame.sequence <= shown->sequence;
}

}  // namespace

void prepare_guidance_overlay(App& app, std::string_view session_id) {
  auto* shell = app.platform.shell;
  if (shell == nullptr || !shell->places_windows()) return;
  if (shell->window_exists(texts::kOverlayLabel)) {
    // A page that ended again and again is not loaded in a loop; a new session tries once more.
    if (!shell->page_stopped(texts::kOverlayLabel)) return;
    auto made_for = app.guidance.overlaySession.lock();
    if (!made_for || made_for->get() == session_id) return;
    drop_guidance_overlay(app);
  }
  auto monitors = shell->monitors();
  if (!monitors || monitors->empty()) return;
  // Made at the monitor's size: the page lays out once, at the size its frames need.
  platform::WindowDescription description = guidance_overlay_builder(app, texts::kOverlayPage);
  const double scale = monitors->front().scale >= 1 ? monitors->front().scale : 1;
  description.width = std::max(1, static_cast<int>(monitors->front().width / scale));
  description.height = std::max(1, static_cast<int>(monitors->front().height / scale));
  if (!shell->create_window(description)) return;
  if (auto made_for = app.guidance.overlaySession.lock()) made_for->get() = std::string(session_id);
  // The first frame's monitor is most often the first one; another one resizes the page then.
  (void)shell->set_position(texts::kOverlayLabel, monitors->front().x, monitors->front().y);
  (void)shell->set_size(texts::kOverlayLabel, monitors->front().width, monitors->front().height);
}

void drop_guidance_overlay(App& app) {
  auto* shell = app.platform.shell;
  if (shell == nullptr || !shell->window_exists(texts::kOverlayLabel)) return;
  clear_guidance_overlay(app);
  (void)shell->destroy(texts::kOverlayLabel);
}

void clear_guidance_overlay(App& app) {
  if (auto frame = app.guidance.frame.lock()) {
    (*frame)->reset();
    app.guidance.frameStored.store(false, std::memory_order_release);
  }
  hide_and_tell(app);
}

void clear_guidance_overlay_if_current(App& app, const GuideFrame& examined) {
  if (auto frame = app.guidance.frame.lock()) {
    // A newer frame stored since the check is not the watch's to wipe.
    if (!(*frame)->has_value() || !(**frame == examined)) return;
    (*frame)->reset();
    app.guidance.frameStored.store(false, std::memory_order_release);
  }
  hide_and_tell(app);
}

Status sync_guidance_overlay(App& app, const GuideFrame& frame) {
  auto cleared = [&app](std::string_view reason) -> Status {
    clear_guidance_overlay(app);
    return fail(std::string(reason));
  };
  if (!guide_frame_authorised(app, frame)) return cleared(texts::kNotAuthorised);
  auto* shell = app.platform.shell;
  if (!shell->places_windows()) {
    // A Wayland display without XWayland: the overlay could neither cover the frame's monitor nor
    // stay above the other windows. The session goes on without it.
    if (!app.guidance.overlayRefusalRecorded.exchange(true)) {
      technical::record_diagnostic(app, texts::kEventOverlay, texts::kOutcomeUnavailable);
    }
    return cleared(texts::kOverlayImpossible);
  }
  if (shell->screen_unusable(texts::kOverlayLabel)) {
    // An X server the overlay cannot draw on (no SHAPE extension, no visual it writes): no frame
    // would ever reach the screen.
    if (!app.guidance.overlayRefusalRecorded.exchange(true)) {
      technical::record_diagnostic(app, texts::kEventOverlay, texts::kOutcomeUnavailable);
    }
    return cleared(texts::kOverlayUnavailable);
  }
  Status outcome = ok();
  {
    auto key = app.guidance.shownKey.lock();
    if (!key) return cleared(texts::kGuideUnavailable);
    if (already_shown(key->get(), frame)) return ok();
    const std::string_view label = texts::kOverlayLabel;
    auto step = [&]() -> Status {
      if (!shell->window_exists(kMainWindowLabel)) return fail(std::string(texts::kMainWindowMissing));
      auto monitors = shell->monitors();
      if (!monitors) return fail(std::string(texts::kMonitorsUnavailable));
      const platform::Monitor* target = nullptr;
      for (const auto& monitor : *monitors) {
        if (display_id(monitor) == frame.monitorId) {
          target = &monitor;
          break;
        }
      }
      if (target == nullptr) return fail(std::string(texts::kMonitorGone));
      if (!shell->window_exists(label)) {
        if (!shell->create_window(guidance_overlay_builder(app, texts::kOverlayPage))) {
          return fail(std::string(texts::kOverlayUnavailable));
        }
      }
      // Its page ended again and again: no frame of it would ever be drawn.
      if (shell->page_stopped(label)) return fail(std::string(texts::kOverlayUnavailable));
      if (!shell->set_ignore_cursor_events(label, true)) return fail(std::string(texts::kClickThroughUnavailable));
      if (!shell->set_position(label, target->x, target->y)) return fail(std::string(texts::kScreenUnavailable));
      if (!shell->set_size(label, target->width, target->height)) return fail(std::string(texts::kScreenUnavailable));
      Status stored = ok();
      store_frame_held(app, frame, stored);
      if (!stored) return stored;
      return hand_to_ready_page(app, key->get(), frame);
    };
    outcome = step();
  }  // the key lock is released before any clear
  if (!outcome) return cleared(outcome.error());
  return ok();
}

void hand_stored_frame(App& app) {
  bool refused = false;
  Status outcome = ok();
  {
    auto key = app.guidance.shownKey.lock();
    if (!key) return;
    std::optional<GuideFrame> copy;
    if (auto frame = app.guidance.frame.lock(); frame && frame->get()) copy = clone_guide_frame(*frame->get());
    // Even a frame that counts as shown: it was shown by an earlier document of the page (one
    // whose web process ended), and this one has drawn nothing yet.
    if (!copy) return;
    refused = !guide_frame_authorised(app, *copy) ||
              (app.platform.shell != nullptr && app.platform.shell->screen_unusable(texts::kOverlayLabel));
    if (!refused) outcome = hand_to_ready_page(app, key->get(), *copy);
  }
  if (refused || !outcome) clear_guidance_overlay(app);
}

Task<void> hand_over_stored_frame(App& app) {
  hand_stored_frame(app);
  co_return;
}

void check_guidance_monitor(App& app) {
  // The usual pass: nothing is drawn, so there is nothing to look up.
  if (!app.guidance.frameStored.load(std::memory_order_acquire)) return;
  std::optional<GuideFrame> copy;
  {
    auto frame = app.guidance.frame.lock();
    if (!frame) return;
    copy = **frame;
  }
  if (!copy) return;
  auto* shell = app.platform.shell;
  bool keep = shell != nullptr && shell->window_exists(kMainWindowLabel);
  if (keep) {
    auto monitors = shell->monitors();
    keep = false;
    if (monitors) {
      for (const auto& monitor : *monitors) {
        if (display_id(monitor) == copy->monitorId) {
          keep = true;
          break;
        }
      }
    }
  }
  if (keep) keep = guide_frame_authorised(app, *copy);
  if (!keep) clear_guidance_overlay_if_current(app, *copy);
}

}  // namespace kadrel::guidance
