#pragma once
// The guidance folder's sentences and fixed values.
#include <chrono>
#include <string_view>

namespace kadrel::guidance::texts {

inline constexpr std::string_view kOverlayLabel = "guidance-overlay";
inline constexpr std::string_view kOverlayPage = "index.html?overlay=guide";
inline constexpr std::string_view kOverlayTitle = "Tuvik · Guide";
inline constexpr std::string_view kOverlayPermissionSet = "guidance";
inline constexpr std::string_view kGuidanceEvent = "tuvik-guidance";
inline constexpr std::string_view kGuideMode = "GUIDE";
inline constexpr std::chrono::milliseconds kWatchPeriod{100};

inline constexpr std::string_view kGuideUnavailable = "Guide indisponible.";
// Reasons of a cleared synchronisation; kept for reading, never shown.
inline constexpr std::string_view kNotAuthorised = "Guide non autorisé.";
inline constexpr std::string_view kMainWindowMissing = "Fenêtre Kadrel indisponible.";
inline constexpr std::string_view kMonitorsUnavailable = "Écrans indisponibles.";
inline constexpr std::string_view kMonitorGone = "L’écran sélectionné n’est plus disponible.";
inline constexpr std::string_view kOverlayUnavailable = "Indications visuelles indisponibles.";
inline constexpr std::string_view kClickThroughUnavailable = "Guide sans interaction indisponible.";
inline constexpr std::string_view kScreenUnavailable = "Écran indisponible.";
inline constexpr std::string_view kOverlayImpossible =
    "Cet affichage ne permet pas de placer le guide au-dessus des fenêtres.";

// The journal's entry, once in a run, when the desktop cannot show the overlay (a Wayland
// session without XWayland, an X server the overlay cannot draw on).
inline constexpr std::string_view kEventOverlay = "GUIDANCE_OVERLAY";
inline constexpr std::string_view kOutcomeUnavailable = "UNAVAILABLE";

}  // namespace kadrel::guidance::texts
