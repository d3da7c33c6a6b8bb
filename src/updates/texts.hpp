#pragma once
// The update flow's own texts: statuses, the French sentences of the state, the check and the
// install, and the fixed codes it records or posts.
#include <cstdint>
#include <string_view>

namespace kadrel::updates {

// ---- Statuses -------------------------------------------------------------------------------
inline constexpr std::string_view kStatusNone = "";
inline constexpr std::string_view kStatusChecking = "CHECKING";
inline constexpr std::string_view kStatusUpToDate = "UP_TO_DATE";
inline constexpr std::string_view kStatusOffline = "OFFLINE";
inline constexpr std::string_view kStatusError = "ERROR";
inline constexpr std::string_view kStatusWaitingAssistance = "WAITING_ASSISTANCE";
inline constexpr std::string_view kStatusDownloading = "DOWNLOADING";
inline constexpr std::string_view kStatusReady = "READY";
inline constexpr std::string_view kStatusInstalling = "INSTALLING";

// ---- Errors kept with a status ---------------------------------------------------------------
inline constexpr std::string_view kErrorChannelUnavailable =
    "Le canal de mise à jour est momentanément indisponible.";
inline constexpr std::string_view kErrorReleaseRule =
    "Cette mise à jour appartient à un autre canal ou possède une destination incorrecte.";
inline constexpr std::string_view kErrorWaitingAssistance = "La mise à jour attend la fin de votre assistance.";
inline constexpr std::string_view kErrorDownload = "Téléchargement refusé ou signature de mise à jour incorrecte.";
inline constexpr std::string_view kErrorInstallFailed = "L’installation n’a pas abouti. Relancez la vérification.";

// ---- Refusals ------------------------------------------------------------------------------
inline constexpr std::string_view kUpdatesUnavailable = "Mises à jour indisponibles.";
inline constexpr std::string_view kChannelIncorrect = "Canal de mise à jour incorrect.";
inline constexpr std::string_view kAlreadyChecking = "Une vérification est déjà en cours.";
inline constexpr std::string_view kAssistanceUnavailable = "Assistance indisponible ; mise à jour suspendue.";
inline constexpr std::string_view kFinishAssistance = "Terminez votre assistance avant d’installer cette mise à jour.";
inline constexpr std::string_view kNoPreparedUpdate = "Aucune mise à jour signée prête.";
inline constexpr std::string_view kInstallNotConfirmed = "Installation non confirmée.";

// ---- Journal and notice codes ---------------------------------------------------------------
inline constexpr std::string_view kEventUpdateCheck = "UPDATE_CHECK";
inline constexpr std::string_view kEventUpdateInstall = "UPDATE_INSTALL";
inline constexpr std::string_view kOutcomeChecked = "CHECKED";
inline constexpr std::string_view kOutcomeRetry = "RETRY";
inline constexpr std::string_view kOutcomeUserAccepted = "USER_ACCEPTED";
inline constexpr std::string_view kNoticeUpdateReady = "UPDATE_READY";
inline constexpr std::string_view kNoticeUpdateReadyKey = "update-ready";
inline constexpr std::uint64_t kNoticeUpdateReadyCooldownSeconds = 86'400;

// ---- The release channel --------------------------------------------------------------------
inline constexpr std::string_view kChannelPathPrefix = "/downloads/tuvik-kadrel/";
inline constexpr std::string_view kManifestFile = "latest.json";
inline constexpr std::string_view kPlatformKeyNsis = "windows-x86_64-nsis";
inline constexpr std::string_view kPlatformKey = "windows-x86_64";
inline constexpr std::string_view kInstallerSuffix = ".exe";
inline constexpr std::string_view kSignedVersionField = "version:";

}  // namespace kadrel::updates
