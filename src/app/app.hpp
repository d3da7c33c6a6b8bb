#pragma once
// The application handle: the nine shared states, constructed in their registration order and
// alive for the whole process, beside the services every body and task reaches them through.
// The states are plain data (header-only), so every folder may include this header; behaviour
// that a lower folder needs from a higher one comes through Hooks, set at wiring time.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/auth_state.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "build_info/build_info.hpp"
#include "context/config.hpp"
#include "app/engine_state.hpp"
#include "app/guidance_state.hpp"
#include "app/health_state.hpp"
#include "app/pilot_state.hpp"
#include "platform/facilities.hpp"
#include "platform/shell.hpp"
#include "app/diagnostics_state.hpp"
#include "app/updates_state.hpp"

namespace kadrel {

// The facilities of the operating system and the shell. Every pointer is set by the wiring
// (real implementations) or by a test (fakes); none is owned here.
struct Platform {
  platform::Shell* shell = nullptr;
  platform::Tray* tray = nullptr;
  platform::Notifier* notifier = nullptr;
  platform::Autostart* autostart = nullptr;
  platform::Opener* opener = nullptr;
  platform::DataProtection* protection = nullptr;
  platform::SystemFacts* facts = nullptr;
  platform::InstallerLauncher* installer = nullptr;
  platform::Paths* paths = nullptr;
};

// Calls from a lower folder into a higher one. Each defaults to doing nothing (or answering
// "nothing"), so a component tested alone runs without the others.
struct Hooks {
  // Engine: stops local assistance and screen capture and clears the overlay.
  std::function<void()> stop_remote_activity = [] {};
  // Engine: releases screen capture only (sign-out, lost connection).
  std::function<void()> stop_screen_capture = [] {};
  // Health: the one notice path, and the presets (kind code, key, cooldown in seconds).
  std::function<void(const health::NoticeRequest&)> post_notice = [](const health::NoticeRequest&) {};
  std::function<void(std::string_view kind, std::string_view key, std::uint64_t cooldown)>
      post_preset_notice = [](std::string_view, std::string_view, std::uint64_t) {};
  // Health: removes back-end notices and their cooldown keys.
  std::function<void()> purge_backend_notices = [] {};
  // Health: the tray tooltip after a change of the assistance state.
  std::function<void()> refresh_tray_tooltip = [] {};
  // Health: shows the main window on a section and tells the page.
  std::function<Status(std::string_view section)> navigate_to_section =
      [](std::string_view) -> Status { return ok(); };
  // Pilot: the active staging scenario, lapsing after its expiry.
  std::function<std::optional<std::string>()> current_pilot_scenario =
      []() -> std::optional<std::string> { return std::nullopt; };
  // Updates: runs an update check whose result is dropped (tray item).
  std::function<void()> start_update_check = [] {};
  // Engine: stops an assistance session in progress locally and remembers the stop (sign-out).
  std::function<void()> stop_local_assistance = [] {};
  // Engine: the enrollment record's deviceId and serverBase; nothing when the computer is not
  // enrolled, or the reader's sentence.
  std::function<Result<std::optional<auth::DeviceEnrollment>>()> load_enrollment =
      []() -> Result<std::optional<auth::DeviceEnrollment>> { return std::nullopt; };
  // Engine: enrolls with an association code given by the account back end, sending the
  // computer's own name; answers nothing or the enrollment's sentence.
  std::function<Task<Status>(std::string server_base, std::string token)> enroll_with_token =
      [](std::string, std::string) -> Task<Status> { co_return fail("Association indisponible."); };
  // Engine: the engine's part of the overlay's check of a guide frame (the enrollment listed by
  // the account, the active consented session holding the frame's session and grant).
  std::function<bool(const guidance::GuideFrame&)> guide_session_authorised =
      [](const guidance::GuideFrame&) { return false; };
};

struct App {
  App(const context::Config& configuration, build_info::BackendConfig backend_config,
      Platform facilities, Clock& wall_clock, Runtime& async_runtime,
      std::vector<std::string> process_args)
      : config(configuration),
        backend(std::move(backend_config)),
        platform(facilities),
        clock(wall_clock),
        runtime(async_runtime),
        args(std::move(process_args)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The nine shared states, in registration order.
  updates::State updates;
  health::HealthState health;
  technical::Diagnostics diagnostics;
  pilot::PilotState pilot;
  auth::AuthState auth;
  guidance::GuidanceState guidance;
  engine::CapturePolicy capture;
  engine::RemoteRuntimeState remote;
  engine::ScreenCaptureState screen;

  const context::Config& config;
  build_info::BackendConfig backend;
  Platform platform;
  Clock& clock;
  Runtime& runtime;
  std::vector<std::string> args;  // this process's arguments, the program path first
  Hooks hooks;
};

}  // namespace kadrel
