#pragma once
// The guidance overlay window: the authorisation test, the synchronisation with the engine's
// frame, the clear, and the display ids of monitors.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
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
Result<std::string> display_id(const platform::Monitor& monitor);

// The description of a new overlay window: hidden, transparent, frameless, unmanaged (on top,
// out of the taskbar, never focused), with the guidance permission set; its page becoming ready
// starts the hand-over of the stored frame.
platform::WindowDescription guidance_overlay_builder(App& app, std::string_view page);

// How the overlay's paint report names a frame: [sessionId, grantId, sequence].
Json painted_frame_name(const GuideFrame& frame);

// Shows the frame, keeps what is on screen, or clears; answers the reason when it cleared.
// The frame is stored for the page; it counts as shown once handed to a ready page, and the
// window comes on screen when the page has painted it. An overlay whose page the shell stopped,
// or that the screen cannot show, refuses it ("Indications visuelles indisponibles.").
Status sync_guidance_overlay(App& app, const GuideFrame& frame);
// Hands the stored frame to the overlay's page that has just become ready (it started listening
// to the guidance event: a new document, which has drawn nothing), also when the frame counts as
// shown already, handed to an earlier document; clears when it is no longer authorised. Never on
// the UI thread (it takes the key lock).
void hand_stored_frame(App& app);
Task<void> hand_over_stored_frame(App& app);
// Builds the overlay and its page, hidden, over the first monitor, when a session that may
// receive guidance is in progress, so that its first frame finds the page ready; nothing when
// it exists already or the display cannot have an overlay. An overlay whose page the shell
// stopped (it ended again and again) is made again for a session other than the one it was
// made for; within that session guidance is unavailable.
void prepare_guidance_overlay(App& app, std::string_view session_id);
// The session is over: clears the overlay and destroys it with its page.
void drop_guidance_overlay(App& app);
// Forgets the current frame, tells the page to draw nothing and hides the overlay.
void clear_guidance_overlay(App& app);
// The same, but only when the stored frame is still `examined` (the watch's clear).
void clear_guidance_overlay_if_current(App& app, const GuideFrame& examined);
Status emit_guidance_frame(App& app, const GuideFrame& frame);

// One check of the monitor watch.
void check_guidance_monitor(App& app);

}  // namespace kadrel::guidance
