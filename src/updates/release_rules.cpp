#include "updates/release_rules.hpp"

#include "updates/texts.hpp"
#include "updates/url_parts.hpp"

namespace kadrel::updates {
namespace {

bool string_key_equals(const Json& manifest, std::string_view key, std::string_view wanted) {
  if (!manifest.is_object()) return false;
  const auto it = manifest.find(key);
  return it != manifest.end() && it->is_string() && it->get_ref<const std::string&>() == wanted;
}

}  // namespace

ReleaseRule first_broken_release_rule(std::string_view channel_address, std::string_view installer_url,
                                      const Json& manifest, std::string_view environment,
                                      std::string_view identifier) {
  const auto installer = parse_url_parts(installer_url);
  if (!installer || installer->scheme != "https") return ReleaseRule::HttpsScheme;
  const auto channel = parse_url_parts(channel_address);
  if (!channel || channel->scheme != installer->scheme || channel->host != installer->host ||
      channel->port != installer->port) {
    return ReleaseRule::SameOrigin;
  }
  if (!installer->username.empty() || !installer->password.empty() || installer->query || installer->fragment) {
    return ReleaseRule::NoCredentialsQueryFragment;
  }
  const std::string& path = installer->path;
  if (!path.starts_with(channel->path)) return ReleaseRule::UnderChannelPath;
  if (path.find('%') != std::string::npos) return ReleaseRule::NoPercent;
  if (path.find("/../") != std::string::npos) return ReleaseRule::NoDotDot;
  if (!path.ends_with(kInstallerSuffix)) return ReleaseRule::ExeSuffix;
  if (!string_key_equals(manifest, "environment", environment)) return ReleaseRule::Environment;
  if (!string_key_equals(manifest, "identifier", identifier)) return ReleaseRule::Identifier;
  return ReleaseRule::None;
}

}  // namespace kadrel::updates
