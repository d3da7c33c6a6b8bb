#pragma once
// The fixed texts of the staging pilot.
#include <array>
#include <cstdint>
#include <string_view>

namespace kadrel::pilot::texts {

inline constexpr std::string_view kStop = "STOP";
inline constexpr std::string_view kToast = "TOAST";
inline constexpr std::string_view kDeviceOffline = "DEVICE_OFFLINE";
inline constexpr std::string_view kStorageWarning = "STORAGE_WARNING";
inline constexpr std::string_view kStorageCritical = "STORAGE_CRITICAL";
inline constexpr std::string_view kBackupNotConfigured = "BACKUP_NOT_CONFIGURED";
inline constexpr std::array<std::string_view, 4> kScenarios{kDeviceOffline, kStorageWarning,
                                                            kStorageCritical, kBackupNotConfigured};
inline constexpr std::uint64_t kScenarioLifetimeMs = 900'000;

inline constexpr const char* kBadAction = "Scénario de recette incorrect.";
inline constexpr const char* kNeedPilotAccount = "Connectez le compte pilote à la recette.";
inline constexpr const char* kHealthUnavailable = "Santé indisponible.";
inline constexpr const char* kSynchroniseFirst = "Synchronisez d’abord cet appareil avec la recette.";
inline constexpr const char* kSimulatorUnavailable = "Simulateur indisponible.";

// The test notice of TOAST.
inline constexpr std::string_view kToastTitle =
    "Notification de test / Recette. Aucun accès à distance n’est démarré.";
inline constexpr std::string_view kToastSection = "Stockage";
inline constexpr std::string_view kToastCategory = "INFORMATION";
inline constexpr std::string_view kToastKey = "recette-toast";
inline constexpr std::uint64_t kToastCooldownSeconds = 60;

inline constexpr std::string_view kEventPilot = "PILOT_SCENARIO";
inline constexpr std::string_view kOutcomeChanged = "CHANGED";

}  // namespace kadrel::pilot::texts
