#pragma once
// The account side's sentences, verbatim.
namespace kadrel::auth::texts {

// Origins and the HTTPS client
inline constexpr const char* kOriginInvalid = "Adresse Tuvik invalide.";
inline constexpr const char* kOriginNotHttps =
    "Tuvik Remote exige une origine HTTPS valide ; HTTP local est réservé au développement.";
inline constexpr const char* kClientUnavailable = "Connexion Tuvik indisponible.";
inline constexpr const char* kReplyTooLarge = "Réponse Tuvik trop volumineuse.";
inline constexpr const char* kReplyIncomplete = "Réponse Tuvik incomplète.";
inline constexpr const char* kReplyIncorrect = "Réponse Tuvik incorrecte.";

// Account state
inline constexpr const char* kStateUnavailable = "Connexion indisponible.";

// Compatibility and sign-in start
inline constexpr const char* kListenerNotPrepared = "Impossible de préparer la connexion locale.";
inline constexpr const char* kLocalConnectionUnavailable = "Connexion locale indisponible.";
inline constexpr const char* kSignInPending = "Une connexion est déjà en cours dans Connexion Tuvik.";
inline constexpr const char* kSignOutFirst = "Déconnectez-vous avant de changer de compte.";
inline constexpr const char* kLoginWindowFailed = "La fenêtre Connexion Tuvik n’a pas pu être ouverte.";
inline constexpr const char* kRandomUnavailable = "Générateur aléatoire indisponible. Relancez la connexion.";

// Login window
inline constexpr const char* kLoginWindowTitle = "Connexion Tuvik";
inline constexpr const char* kLoginLabelPrefix = "tuvik-login-";
inline constexpr const char* kCancelled = "Connexion annulée.";
// The journal's entry, once in a run, when a login window cannot follow the back end's redirects
// (its navigation guard never reported itself: its module missing or not loaded).
inline constexpr const char* kEventNavigationGuard = "LOGIN_NAVIGATION_GUARD";
inline constexpr const char* kOutcomeUnavailable = "UNAVAILABLE";

// Loopback listener
inline constexpr const char* kListenerUnavailable = "Listener indisponible.";
inline constexpr const char* kRedirectExpired = "La demande de connexion a expiré. Relancez-la.";
inline constexpr const char* kTooManyLocalRequests = "Trop de demandes locales. Relancez la connexion.";
inline constexpr const char* kLoopbackOkBody =
    "Vous pouvez revenir dans Tuvik Kadrel. La connexion est en cours de verification.";
inline constexpr const char* kLoopbackBadBody = "Demande invalide. Relancez la connexion dans Tuvik Kadrel.";

// Token exchange and session file
inline constexpr const char* kInterrupted = "Connexion interrompue.";
inline constexpr const char* kUnreachable = "Tuvik est injoignable.";
inline constexpr const char* kCodeRefused = "Code refusé, expiré ou déjà utilisé. Relancez la connexion.";
inline constexpr const char* kTokenIncorrect = "Connexion Tuvik incorrecte.";
inline constexpr const char* kCredentialIncorrect = "Connexion incorrecte.";
inline constexpr const char* kSessionFile = "kadrel-session.dpapi";
inline constexpr const char* kAuthChangedEvent = "kadrel:auth-changed";

// Profile refresh
inline constexpr const char* kProfileIncomplete = "Profil Tuvik incomplet. Les accès sont suspendus.";
inline constexpr const char* kServicesSuspended = "Connexion Tuvik indisponible. Les services en ligne sont suspendus.";

// Sign-out
inline constexpr const char* kFileNotErased =
    "Le fichier de connexion local n’a pas pu être effacé. Aucun accès local ne reste autorisé en mémoire.";
inline constexpr const char* kRevocationUnconfirmed =
    "Connexion locale effacée. La révocation serveur n’a pas été confirmée ; révoquez la session dans Mon Tuvik si nécessaire.";

// Relay
inline constexpr const char* kServiceUnknown = "Service Kadrel non disponible.";
inline constexpr const char* kSignInFirst = "Connectez-vous avec Tuvik ID.";
inline constexpr const char* kAddressIncorrect = "Adresse Tuvik incorrecte.";
inline constexpr const char* kNotAssociated = "Cet ordinateur n’est pas encore associé à Tuvik.";
inline constexpr const char* kDeviceUnverified = "L’autorisation de cet appareil doit être vérifiée avec Tuvik ID.";
inline constexpr const char* kRequestIncorrect = "Demande incorrecte.";
inline constexpr const char* kRequestTooLarge = "Demande trop volumineuse.";
inline constexpr const char* kUnreachableUnconfirmed = "Tuvik est injoignable. Aucune action n’est confirmée.";
inline constexpr const char* kSessionExpired = "Votre connexion Tuvik ID a expiré.";
inline constexpr const char* kActionFailed = "Cette action n’a pas abouti.";

// Session restore
inline constexpr const char* kRestorePrefix = "Tuvik ID: ";
inline constexpr const char* kSessionUnreadable = "Connexion illisible.";
inline constexpr const char* kExpiredNotErased = "Connexion expirée non effacée.";

// Association
inline constexpr const char* kChooseEquipment = "Choisissez un équipement disponible.";
inline constexpr const char* kAlreadyAssociated =
    "Cet ordinateur est déjà associé à Tuvik. Sa révocation doit précéder tout changement.";
inline constexpr const char* kAssociationUnreachable = "Tuvik est injoignable. L’association n’est pas confirmée.";
inline constexpr const char* kOwnerMustAuthorise = "Le responsable de cet espace doit autoriser un équipement disponible.";
inline constexpr const char* kAuthorisationIncorrect = "Autorisation incorrecte.";

}  // namespace kadrel::auth::texts
