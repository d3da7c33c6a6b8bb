#include "auth/session_file.hpp"

#include <filesystem>
#include <system_error>

#include "auth/backend.hpp"
#include "auth/texts.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/protected_file.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::auth {

namespace {
constexpr std::size_t kSessionFileLimit = 16'384;
const RecordShape kCredentialShape{{"token", "origin", "expires"}, true, UnknownKeys::Skip};
}  // namespace

bool is_session_token_shape(std::string_view text) {
  if (text.size() != 43) return false;
  for (unsigned char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

Result<Credential> parse_credential(std::string_view text) {
  auto value = parse_json_strict(text);
  if (!value) return fail(texts::kCredentialIncorrect);
  auto record = Record::open(*value, kCredentialShape);
  if (!record) return fail(texts::kCredentialIncorrect);
  auto token = record->text("token");
  auto origin = record->text("origin");
  auto expires = record->u64("expires");
  if (!token || !origin || !expires) return fail(texts::kCredentialIncorrect);
  return Credential{std::move(*token), std::move(*origin), *expires};
}

Result<bool> saved_session_usable(const Credential& credential, const Result<std::string>& configured,
                                  std::uint64_t now_seconds) {
  if (!is_session_token_shape(credential.token)) return false;
  if (!configured) return fail(configured.error());
  return credential.origin == *configured && now_seconds < credential.expires;
}

std::optional<std::string> restore_saved_session_report(App& app) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return folder.error();
  const std::filesystem::path path = *folder / texts::kSessionFile;
  // Nothing there (a link leading nowhere included): no saved session. Anything else that is not
  // a regular file of at most the limit is unreadable.
  std::error_code missing;
  if (!std::filesystem::exists(path, missing)) return std::nullopt;
  auto bytes = read_file_capped(path, kSessionFileLimit);
  if (!bytes) return std::string(texts::kSessionUnreadable);
  if (app.platform.protection == nullptr) return std::string(kProtectionUnavailable);
  auto clear = dpapi_transform(*app.platform.protection, *bytes, false);
  if (!clear) return clear.error();
  auto credential = parse_credential(as_text(*clear));
  wipe(*clear);
  if (!credential) return credential.error();

  auto usable = saved_session_usable(*credential, configured_origin(app), now_unix_seconds(app.clock));
  if (!usable) return usable.error();
  if (*usable) {
    auto guard = app.auth.account.lock();
    if (!guard) return std::string(texts::kStateUnavailable);
    (*guard)->session = std::move(*credential);
    (*guard)->signedIn = true;
    return std::nullopt;
  }
  std::error_code error;
  if (!std::filesystem::remove(path, error) || error) return std::string(texts::kExpiredNotErased);
  return std::nullopt;
}

}  // namespace kadrel::auth
