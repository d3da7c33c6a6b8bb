#pragma once
// The engine's own sentences, file names and fixed values.
#include <cstdint>
#include <string_view>

#include "base/system_name.hpp"

namespace kadrel::engine::texts {

// Files of the device part.
inline constexpr std::string_view kKeyFile = "agent-ed25519.dpapi";
inline constexpr std::string_view kLegacyKeyFile = "agent-ed25519.key";
inline constexpr std::string_view kEnrollmentFile = "agent-enrollment.json";
inline constexpr std::string_view kLocalStopFile = "agent-local-stop.json";
inline constexpr std::string_view kDeviceIdFile = "device-id";
inline constexpr std::string_view kMigrateVariable = "TUVIK_REMOTE_MIGRATE_LEGACY_KEY";

// Device signing key.
inline constexpr std::string_view kKeyUnreadable = "Identité protégée illisible.";
inline constexpr std::string_view kProtectedKeySize = "Taille de clé protégée invalide.";
inline constexpr std::string_view kLegacyUnreadable = "Ancienne identité illisible.";
inline constexpr std::string_view kLegacyInvalid = "Ancienne clé invalide.";
inline constexpr std::string_view kKeySize = "Taille de clé invalide.";
inline constexpr std::string_view kKeysDiffer =
    "Les identités protégée et historique diffèrent ; aucune rotation automatique n’est autorisée.";
inline constexpr std::string_view kLegacyNotRemoved = "L’ancienne copie de clé doit être retirée avant production.";
inline constexpr std::string_view kLegacyRemains =
    "Une copie de la clé de développement subsiste ; terminer sa migration explicite avant production.";
inline constexpr std::string_view kDevKeyUnreadable = "Identité de développement illisible.";
inline constexpr std::string_view kDevKeyInvalid = "Clé locale invalide.";
inline constexpr std::string_view kMigratedNotRemoved =
    "L’identité est protégée, mais l’ancienne clé doit être retirée explicitement.";
inline constexpr std::string_view kMigrationRequired =
    "L’identité de développement doit être migrée explicitement vers la protection " KADREL_SYSTEM_NAME " avant production.";
inline constexpr std::string_view kRandomUnavailable = "Source aléatoire du système indisponible.";
inline constexpr std::string_view kSigningUnavailable = "Signature de l’identité appareil indisponible.";
// The protected write of the device key.
inline constexpr std::string_view kKeyVerifyFailed = "Vérification de la protection " KADREL_SYSTEM_NAME " échouée.";
inline constexpr std::string_view kKeyWriteFailed = "Impossible de protéger l’identité locale.";
inline constexpr std::string_view kKeyPermissions = "Permissions de l’identité non protégées.";
inline constexpr std::string_view kKeyKeepFailed = "Impossible de conserver l’identité protégée.";

// Enrollment.
inline constexpr std::string_view kEnrollmentUnreadable = "Impossible de lire l'association Tuvik";
inline constexpr std::string_view kEnrollmentInvalid = "Association Tuvik locale invalide";
inline constexpr std::string_view kOtherEnvironment =
    "L’association appartient à un autre environnement Tuvik. Utilisez la version correspondante.";
inline constexpr std::string_view kAgentOnly = "Seul l’Agent peut associer cet ordinateur.";
inline constexpr std::string_view kAlreadyEnrolled = "Cet appareil est déjà associé à Tuvik.";
inline constexpr std::string_view kTokenInvalid = "Le code d'association Tuvik est invalide.";
inline constexpr std::string_view kNameTooLong = "Le nom de l'appareil est trop long.";
inline constexpr std::string_view kEnrollUnreachable = "Impossible de joindre le serveur Tuvik";
inline constexpr std::string_view kEnrollRefused =
    "L'association a été refusée par Tuvik. Vérifiez que le code est valide et non expiré.";
inline constexpr std::string_view kEnrollReplyInvalid = "Réponse d'association Tuvik invalide";
inline constexpr std::string_view kNoDeviceId = "Tuvik n'a retourné aucun identifiant d'appareil.";
inline constexpr std::string_view kEnrollmentPrepare = "Impossible de préparer l'association Tuvik";
inline constexpr std::string_view kEnrollmentSave = "Impossible d'enregistrer l'association Tuvik";
inline constexpr std::string_view kEnrollPrefix = "tuvik-agent-enroll:v1:";

// Device identity record.
inline constexpr std::string_view kDeviceIdUnreadable = "Impossible de lire l'identifiant appareil";
inline constexpr std::string_view kDeviceIdUnsaved = "Impossible d'enregistrer l'identifiant appareil";
inline constexpr std::string_view kRoleUnavailable = "Rôle indisponible.";
inline constexpr std::string_view kUnknownDevice = "Appareil inconnu";
inline constexpr std::string_view kOsFallback = "Windows";
inline constexpr std::string_view kOs = "windows";
inline constexpr std::string_view kArchitecture = "x86_64";

// Capture policy and local stop.
inline constexpr std::string_view kAgentRole = "agent";
inline constexpr std::string_view kStateUnavailable = "État indisponible.";
inline constexpr std::string_view kNothingToStop = "Aucune assistance à arrêter.";
inline constexpr std::string_view kStopUnavailable = "Arrêt indisponible.";
inline constexpr std::string_view kStopNotEncodable = "Arrêt impossible à conserver.";
inline constexpr std::string_view kStopNotKept =
    "La capture est coupée, mais son arrêt ne peut pas être conservé après redémarrage.";
inline constexpr std::string_view kNoActiveSession = "Aucune session Agent ACTIVE.";
inline constexpr std::string_view kStoppedCannotResume = "Une assistance arrêtée ne peut pas reprendre.";
inline constexpr std::string_view kRoleFixed = "Le rôle client ne peut pas être modifié en production.";
inline constexpr std::string_view kLocalStopUnreadable = "Arrêt local illisible.";
inline constexpr std::string_view kLocalStopInvalid = "Arrêt local invalide.";
inline constexpr std::string_view kLocalStopLocked = "État local verrouillé.";

// Remote runtime state.
inline constexpr std::string_view kRuntimeUnavailable = "État Tuvik Remote indisponible.";
inline constexpr std::string_view kWaitingConsent = "WAITING_CONSENT";
inline constexpr std::string_view kAuthorized = "AUTHORIZED";
inline constexpr std::string_view kActive = "ACTIVE";

// Signed agent request.
inline constexpr std::string_view kIdentityMissing = "Identité appareil absente ; aucune rotation automatique.";
inline constexpr std::string_view kIdentityMismatch = "L’identité ne correspond plus à l’appareil associé.";
inline constexpr std::string_view kClientUnavailable = "Connexion Tuvik indisponible.";
inline constexpr std::string_view kHeartbeatPath = "/api/agent/heartbeat";
inline constexpr std::string_view kStartPath = "/api/agent/session/start";
inline constexpr std::string_view kEnrollPath = "/api/agent/enroll";

// Engine loop.
inline constexpr std::string_view kStopLockHeartbeat = "État arrêt indisponible.";
inline constexpr std::string_view kHeartbeatPrepare = "Impossible de préparer le heartbeat";
inline constexpr std::string_view kHeartbeatUnreachable = "Impossible de joindre Tuvik";
inline constexpr std::string_view kHeartbeatRefused = "Heartbeat Tuvik refusé";
inline constexpr std::string_view kHeartbeatInvalid = "Réponse heartbeat Tuvik invalide";
inline constexpr std::string_view kAccessRevoked = "Tuvik ID ne permet plus l’accès à cet appareil.";
inline constexpr std::string_view kStartPrepare = "Impossible de préparer le démarrage de session";
inline constexpr std::string_view kStartUnreachable = "Impossible de démarrer la session Tuvik";
inline constexpr std::string_view kStartRefused = "Démarrage de session refusé";
inline constexpr std::string_view kStartInvalid = "Réponse de démarrage Tuvik invalide";
inline constexpr std::string_view kStartNotConfirmed = "Tuvik n'a pas confirmé la session active.";
inline constexpr std::string_view kConsentTitle = "Une intervention Tuvik nécessite votre accord.";
inline constexpr std::string_view kConsentSection = "Assistance";
inline constexpr std::string_view kConsentCategory = "ASSISTANCE";
inline constexpr std::string_view kConsentKeyPrefix = "remote:";
inline constexpr std::uint64_t kConsentCooldownSeconds = 86'400;
inline constexpr std::string_view kOfflineScenario = "DEVICE_OFFLINE";

// Screen diagnostics.
inline constexpr std::string_view kDiagnosticDevOnly = "Ce diagnostic écran est réservé au développement.";
inline constexpr std::string_view kDiagnosticInterrupted = "Le diagnostic vidéo a été interrompu.";

}  // namespace kadrel::engine::texts
