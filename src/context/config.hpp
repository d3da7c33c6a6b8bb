#pragma once
// The build-time configuration: product, version, identifier, the declared main window, the
// content security policy and the self-updater's settings. Nothing changes it at run time.
#include <string>
#include <string_view>

namespace kadrel::context {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string packageName;
};

struct DeclaredWindow {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  bool visible = false;
};

struct Config {
  std::string productTitle;
  std::string executableName;
  std::string version;
  std::string identifier;          // the configured identifier
  std::string stagingIdentifier;   // the identifier built into the program
  PackageInfo package;
  DeclaredWindow mainWindow;
  std::string contentSecurityPolicy;
  std::string updatePublicKey;     // base64 of the two-line minisign public key (152 characters)
  bool requireSignedVersion = true;
  std::string installerMode;       // "passive"
};

inline constexpr std::string_view kProductTitle = "Tuvik Kadrel Recette";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: asset: http://asset.localhost; media-src 'self' blob:; connect-src ipc: "
    "http://ipc.localhost; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action "
    "'none'";

// The configuration of this build.
const Config& build_config();

}  // namespace kadrel::context
