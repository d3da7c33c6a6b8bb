#pragma once
// The compatibility check's sentences, verbatim.
namespace kadrel::build_info::texts {
inline constexpr const char* kBackendUnavailable = "Le backend Tuvik est indisponible.";
inline constexpr const char* kBackendNotReady = "Ce backend n’est pas encore prêt pour cette version de Kadrel.";
inline constexpr const char* kCompatibilityUnreadable = "Compatibilité Tuvik indisponible.";
inline constexpr const char* kCompatibilityTooLarge = "Réponse de compatibilité incorrecte.";
inline constexpr const char* kCompatibilityIncorrect = "Compatibilité Tuvik incorrecte.";
inline constexpr const char* kVersionsIncompatible = "Version API ou protocole santé incompatible.";
inline constexpr const char* kForeignEnvironment = "La version Recette refuse ce backend d’un autre environnement.";
inline constexpr const char* kBuildTooOld =
    "Cette version de Tuvik Kadrel est trop ancienne. Installez la version interne compatible.";
}  // namespace kadrel::build_info::texts
