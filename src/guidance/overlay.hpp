#pragma once
// The guidance overlay window: the authorisation test, the synchronisation with the engine's
// frame, the clear, and the display ids of monitors.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "app/guidance_state.hpp"
#include "platform/shell.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::guidance {

// True when the frame may be on screen now: its own limits, the main window, the enrollment,
// the account and the held session.
bool guide_frame_authorised(App& app, const GuideFrame& frame);

// "display-" and the SHA-256 of the monitor's description text, in lower-case hexadecimal.
std::string monitor_description(const platform::Monitor& monitor);
std::string display_id(const platform::Monitor& monitor);

// The description of a new overlay window: hidden, transparent, frameless, on top, out of the
// taskbar, never focused, with the guidance permission set.
platform::WindowDescription guidance_overlay_builder(std::string_view page);

// Shows the frame, keeps what is on screen, or clears; answers the reason when it cleared.
Status sync_guidance_overlay(App& app, const GuideFrame& frame);
// Forgets the current frame, tells the page to draw nothing and hides the overlay.
void clear_guidance_overlay(App& app);
// The same, but only when the stored frame is still `examined` (the watch's clear).
void clear_guidance_overlay_if_current(App& app, const GuideFrame& examined);
Status emit_guidance_frame(App& app, const GuideFrame& frame);

// One check of the monitor watch.
void check_guidance_monitor(App& app);

}  // namespace kadrel::guidance
