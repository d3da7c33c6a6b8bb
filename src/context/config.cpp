#include "context/config.hpp"

#include "context/build_settings.hpp"

namespace kadrel::context {

const Config& build_config() {
  static const Config config = [] {
    Config c;
    c.productTitle = std::string(kProductTitle);
    c.executableName = "Tuvik-Kadrel-Recette";
    c.version = "0.3.0";
    c.identifier = std::string(settings::kIdentifier) + settings::kIdentifierSuffix;
    c.stagingIdentifier = settings::kIdentifier;
    c.package = PackageInfo{std::string(kProductTitle), "0.3.0", settings::kMakerName,
                            "Tuvik Kadrel · Mon Tuvik et assistance intégrée", "tuvik-remote"};
    c.mainWindow = DeclaredWindow{"main", "index.html", "Tuvik Kadrel — Version de test / Recette",
                                  1200, 780, 800, 600, false};
    c.contentSecurityPolicy = std::string(kContentSecurityPolicy);
    c.updatePublicKey = settings::kUpdatePublicKey;
    c.requireSignedVersion = true;
    c.installerMode = "passive";
    return c;
  }();
  return config;
}

}  // namespace kadrel::context
