#pragma once
// The fixed texts of health, notices, toasts, the tray and the preferences.
#include <array>
#include <string_view>

#include "base/system_name.hpp"

namespace kadrel::health::texts {

// ---- Product ----------------------------------------------------------------------------------
inline constexpr std::string_view kProductTitle = "Tuvik Kadrel Recette";

// ---- Shared-state sentences -------------------------------------------------------------------
inline constexpr const char* kHealthUnavailable = "Santé indisponible.";
inline constexpr const char* kStateUnavailable = "État indisponible.";
inline constexpr const char* kPreferencesUnavailable = "Préférences indisponibles.";
inline constexpr const char* kNotificationsUnavailable = "Notifications indisponibles.";
inline constexpr const char* kSaveImpossible = "Enregistrement impossible.";

// ---- Sections ---------------------------------------------------------------------------------
inline constexpr std::string_view kSectionHome = "Accueil";
inline constexpr std::string_view kSectionStorage = "Stockage";
inline constexpr std::string_view kSectionBackups = "Sauvegardes";
inline constexpr std::string_view kSectionProtection = "Protection";
inline constexpr std::string_view kSectionAssistance = "Assistance";
inline constexpr std::string_view kSectionSettings = "Paramètres";
inline constexpr std::string_view kSectionNotifications = "Notifications";
inline constexpr std::array<std::string_view, 7> kSections{
    kSectionHome, kSectionStorage, kSectionBackups, kSectionProtection,
    kSectionAssistance, kSectionSettings, kSectionNotifications};

// ---- Notice categories ------------------------------------------------------------------------
inline constexpr std::string_view kCategoryHealth = "HEALTH";
inline constexpr std::string_view kCategoryUpdate = "UPDATE";
inline constexpr std::string_view kCategoryAssistance = "ASSISTANCE";
inline constexpr std::string_view kCategoryInformation = "INFORMATION";

// ---- Files ------------------------------------------------------------------------------------
inline constexpr const char* kPreferencesFile = "kadrel-preferences.json";
inline constexpr const char* kHealthFile = "kadrel-health.json";
inline constexpr const char* kNotificationsFile = "kadrel-notifications.json";
inline constexpr const char* kFirstStartMarker = "kadrel-first-start-autostart";
inline constexpr std::string_view kNoAutostartSwitch = "--no-autostart";

// ---- Journal ----------------------------------------------------------------------------------
inline constexpr std::string_view kEventCollect = "COLLECT";
inline constexpr std::string_view kEventSignature = "SIGNATURE";
inline constexpr std::string_view kEventHealthHttp = "HEALTH_HTTP";
inline constexpr std::string_view kEventHealthSend = "HEALTH_SEND";
inline constexpr std::string_view kEventRetry = "RETRY";
inline constexpr std::string_view kEventNotification = "NOTIFICATION";
inline constexpr std::string_view kEventNotificationClick = "NOTIFICATION_CLICK";
inline constexpr std::string_view kEventNotificationPoll = "NOTIFICATION_POLL";
inline constexpr std::string_view kEventAutostart = "AUTOSTART";
inline constexpr std::string_view kEventTray = "TRAY";
inline constexpr std::string_view kOutcomeOk = "OK";
inline constexpr std::string_view kOutcomeUnavailable = "UNAVAILABLE";
inline constexpr std::string_view kOutcomeKeyVerified = "KEY_VERIFIED";
inline constexpr std::string_view kOutcomeReceived = "RECEIVED";
inline constexpr std::string_view kOutcomeAccepted = "ACCEPTED";
inline constexpr std::string_view kOutcomeRetry = "RETRY";
inline constexpr std::string_view kOutcomeScheduled = "SCHEDULED";
inline constexpr std::string_view kOutcomeApiAccepted = "API_ACCEPTED";
inline constexpr std::string_view kOutcomeFailed = "FAILED";
inline constexpr std::string_view kOutcomeNavigationOnly = "NAVIGATION_ONLY";
inline constexpr std::string_view kOutcomeEnabled = "ENABLED";
inline constexpr std::string_view kOutcomeDisabled = "DISABLED";
inline constexpr std::string_view kOutcomeReady = "READY";

// ---- Collection -------------------------------------------------------------------------------
inline constexpr const char* kMemoryUnavailable = "Mémoire indisponible.";
inline constexpr const char* kVersionUnavailable = "Version " KADREL_SYSTEM_NAME " indisponible.";
inline constexpr const char* kUptimeUnavailable = "Durée de fonctionnement indisponible.";
inline constexpr const char* kVolumesUnavailable = "Liste des volumes indisponible.";
inline constexpr std::string_view kUnknownDevice = "Appareil inconnu";
inline constexpr std::string_view kVolumeKindFixed = "FIXED";
inline constexpr std::string_view kBackupNotConfigured = "NOT_CONFIGURED";
inline constexpr std::string_view kProtectionUnknown = "UNKNOWN";

// ---- Health runtime ---------------------------------------------------------------------------
inline constexpr const char* kCollectionUnavailable = "La collecte " KADREL_SYSTEM_NAME " est momentanément indisponible.";
inline constexpr const char* kOfflineSimulation =
    "Simulation hors ligne en recette : envois temporairement suspendus.";

// ---- Signed upload ----------------------------------------------------------------------------
inline constexpr std::string_view kHealthPath = "/api/agent/health";
inline constexpr const char* kCollectionInvalid = "Collecte invalide.";
inline constexpr const char* kHealthTransport = "Connexion santé indisponible. Nouvelle tentative prévue.";
inline constexpr const char* kHealthTooOld =
    "Cette version de Kadrel est trop ancienne pour ce serveur. Installez la version compatible.";
inline constexpr std::string_view kHealthRefusedPrefix = "Supervision refusée par Tuvik (";
inline constexpr const char* kHealthReplyUnreadable = "Réponse santé indisponible.";
inline constexpr const char* kHealthReplyTooLarge = "Réponse santé trop volumineuse.";
inline constexpr const char* kHealthReplyInvalid = "Réponse santé invalide.";
inline constexpr const char* kHealthContract = "Contrat santé incompatible.";

// ---- Toasts and navigation --------------------------------------------------------------------
inline constexpr const char* kToastsUnavailable =
    "Notifications " KADREL_SYSTEM_NAME " indisponibles. Le centre interne reste accessible.";
inline constexpr const char* kNoticeNotFound = "Notification introuvable.";
inline constexpr const char* kBadSection = "Rubrique incorrecte.";
inline constexpr const char* kWindowUnavailable = "Fenêtre indisponible.";
inline constexpr const char* kNavigationUnavailable = "Navigation indisponible.";
inline constexpr std::string_view kNavigateEvent = "kadrel:navigate";

// ---- Tray -------------------------------------------------------------------------------------
inline constexpr std::string_view kTrayId = "tuvik-kadrel";
inline constexpr std::string_view kTrayAssistanceSuffix = " — Assistance Tuvik en cours";
inline constexpr std::string_view kMenuOpenPrefix = "Ouvrir ";
inline constexpr std::string_view kMenuNotifications = "Notifications";
inline constexpr std::string_view kMenuAssistance = "Assistance";
inline constexpr std::string_view kMenuUpdates = "Vérifier les mises à jour";
inline constexpr std::string_view kMenuPreferences = "Paramètres";
inline constexpr std::string_view kMenuQuit = "Quitter Tuvik Kadrel";

// ---- Preferences ------------------------------------------------------------------------------
inline constexpr const char* kPreferencesInvalid = "Préférences invalides.";
inline constexpr const char* kAutostartUnreadable = "Démarrage " KADREL_SYSTEM_NAME " indisponible.";
inline constexpr const char* kAutostartNotApplied = "Préférence " KADREL_SYSTEM_NAME " non appliquée.";
inline constexpr const char* kPreferencesNeedAccount =
    "Connectez-vous avec Tuvik ID pour enregistrer ces préférences.";
inline constexpr const char* kPreferencesUnreadable =
    "Préférences locales illisibles ; partage suspendu.";

// ---- Notice presets ---------------------------------------------------------------------------
struct Preset {
  std::string_view code;
  std::string_view title;
  std::string_view section;
  std::string_view category;
};
inline constexpr std::array<Preset, 11> kPresets{{
    {"TEST_TOAST", "Votre notification Tuvik fonctionne.", kSectionSettings, kCategoryInformation},
    {"BACKGROUND", "Tuvik Kadrel continue de fonctionner en arrière-plan.", kSectionHome,
     kCategoryInformation},
    {"BACKUP_STALE", "Votre sauvegarde Tuvik est à vérifier.", kSectionBackups, kCategoryHealth},
    {"BACKUP_FAILED", "Votre sauvegarde Tuvik est à vérifier.", kSectionBackups, kCategoryHealth},
    {"BACKUP_NOT_CONFIGURED", "Votre sauvegarde Tuvik n’est pas encore configurée.", kSectionBackups,
     kCategoryHealth},
    {"UPDATE_READY", "Une mise à jour Tuvik Kadrel est prête", kSectionSettings, kCategoryUpdate},
    {"RECETTE_TOAST", "Notification de test / Recette. Aucun accès à distance n’est démarré.",
     kSectionStorage, kCategoryInformation},
    {"REMOTE_CONSENT", "Une intervention Tuvik nécessite votre accord.", kSectionAssistance,
     kCategoryAssistance},
    {"STORAGE_WARNING", "L’espace disponible est à surveiller.", kSectionStorage, kCategoryHealth},
    {"STORAGE_CRITICAL", "Prévoir de libérer de l’espace sur cet ordinateur.", kSectionStorage,
     kCategoryHealth},
    {"PROTECTION_WARNING", "La protection de cet ordinateur est à vérifier.", kSectionProtection,
     kCategoryHealth},
}};

// ---- Notification polling ---------------------------------------------------------------------
inline constexpr std::string_view kBackendKeyPrefix = "backend:";
inline constexpr std::string_view kResourceNotifications = "notifications";
inline constexpr std::string_view kResourceNotificationsRead = "notifications-read";
inline constexpr const char* kPollExpired = "Tuvik est injoignable. Aucune action n’est confirmée.";

}  // namespace kadrel::health::texts
