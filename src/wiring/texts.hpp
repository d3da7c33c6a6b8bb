#pragma once
// The texts of start-up, the setup step, the window behaviour and the dispatcher's own bodies.
#include <cstdint>
#include <string_view>

namespace kadrel::texts {

// Start-up.
inline constexpr std::string_view kLaunchFailed = "Impossible de lancer Tuvik Kadrel";
inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kContextFailed =
    "Tuvik Kadrel : le contexte de l’application a échoué pendant sa création";
inline constexpr std::string_view kSetupFailed = "Tuvik Kadrel : la mise en route a échoué : ";
inline constexpr std::string_view kLaunchArgument = "--background";
inline constexpr int kContextExitCode = 101;
inline constexpr std::size_t kContextStackBytes = 8'388'608;

// Setup step.
inline constexpr std::string_view kIdentifierRefused =
    "La build Recette exige son identifiant et stockage isolés.";
inline constexpr std::string_view kPreferencesLine = "Préférences Kadrel : ";
inline constexpr std::string_view kEventTray = "TRAY";
inline constexpr std::string_view kOutcomeFailed = "FAILED";

// Main window close.
inline constexpr std::string_view kBackgroundNoticeKind = "BACKGROUND";
inline constexpr std::string_view kBackgroundNoticeKey = "background-first";
inline constexpr std::uint64_t kBackgroundNoticeCooldown = 31'536'000;

// A window's page loaded again after its web process ended, or no longer.
inline constexpr std::string_view kEventMainWebProcess = "MAIN_WEB_PROCESS";
inline constexpr std::string_view kEventGuidanceWebProcess = "GUIDANCE_WEB_PROCESS";
inline constexpr std::string_view kEventLoginWebProcess = "LOGIN_WEB_PROCESS";
inline constexpr std::string_view kEventWebProcess = "WEB_PROCESS";
inline constexpr std::string_view kOutcomeReloaded = "RELOADED";

// The dispatcher's own bodies.
inline constexpr std::string_view kPortalRefused = "Lien Tuvik incorrect.";
inline constexpr std::string_view kPortalNotOpened = "Mon Tuvik n’a pas pu être ouvert.";
inline constexpr std::string_view kMemoryUnavailable = "Mémoire indisponible.";
inline constexpr std::string_view kStorageUnavailable = "Stockage indisponible.";
inline constexpr std::string_view kComputerFallbackName = "Cet ordinateur";
inline constexpr std::size_t kPortalPathLimit = 250;

}  // namespace kadrel::texts
