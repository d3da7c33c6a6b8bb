#include "engine/signed_request.hpp"

#include <system_error>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "engine/account_link.hpp"
#include "engine/agent_http.hpp"
#include "engine/runtime_state.hpp"
#include "engine/texts.hpp"
#include "app/app.hpp"
#include "app/core.hpp"

namespace kadrel::engine {
namespace {

bool present(const fs::path& path) { return file_present(path); }

}  // namespace

Result<DeviceIdentity> load_enrolled_identity(App& app, std::string_view enrolled_public_key) {
  auto folder = ensure_app_data_dir(app);
  if (!folder) return fail(folder.error());
  if (!present(*folder / texts::kKeyFile)) {
    auto again = ensure_app_data_dir(app);
    if (!again) return fail(again.error());
    if (!present(*again / texts::kLegacyKeyFile)) return fail(std::string(texts::kIdentityMissing));
  }
  auto identity = load_device_identity(app);
  if (!identity) return fail(identity.error());
  if (encode_public_key(identity->public_key()) != enrolled_public_key) {
    return fail(std::string(texts::kIdentityMismatch));
  }
  return identity;
}

std::string signing_text(std::string_view method, std::string_view path, std::string_view timestamp,
                         std::string_view nonce, std::string_view body_hash) {
  std::string text;
  text.append(method).append("\n").append(path).append("\n").append(timestamp).append("\n");
  text.append(nonce).append("\n").append(body_hash);
  return text;
}

Result<std::string> random_nonce() {
  auto nonce = uuid_v4_compact();
  if (!nonce) return fail(std::string(texts::kRandomUnavailable));
  return nonce;
}

Result<SignedAgentRequest> prepare_signed_agent_request(App& app, const EnrollmentState& enrollment,
                                                        std::string_view path, const BodyBuilder& body,
                                                        const NonceSource& nonce) {
  SignedAgentRequest request;
  request.path = std::string(path);
  {
    auto identity = load_enrolled_identity(app, enrollment.publicKey);
    if (!identity) return fail(identity.error());
    auto timestamp = now_unix_ms_text(app.clock);
    if (!timestamp) return fail(std::string(kClockInvalid));
    request.timestamp = std::move(*timestamp);
    auto drawn = nonce();
    if (!drawn) return fail(drawn.error());
    request.nonce = std::move(*drawn);
    auto built = body();
    if (!built) return fail(built.error());
    request.body = std::move(*built);
    auto body_digest = sha256_hex(as_bytes(request.body));
    if (!body_digest) return fail(body_digest.error());
    const std::string text = signing_text("POST", path, request.timestamp, request.nonce, *body_digest);
    auto signature = identity->sign(as_bytes(text));
    if (!signature) return fail(signature.error());
    request.signature = base64_encode(*signature);
  }  // the key is dropped here
  auto origin = validated_origin(enrollment.serverBase);
  if (!origin) return fail(origin.error());
  request.url = *origin + request.path;
  return request;
}

std::string status_line(long status) {
  std::string digits = std::to_string(status);
  const char* phrase = reason_phrase(status);
  return digits + " " + (phrase != nullptr ? phrase : "<unknown status code>");
}

Task<Result<AgentReply>> send_signed_agent_request(App& app, const EnrollmentState& enrollment,
                                                   std::string_view path, BodyBuilder body) {
  const std::string path_text(path);
  auto request = prepare_signed_agent_request(app, enrollment, path_text, body, random_nonce);
  if (!request) co_return fail(request.error());
  auto reply = co_await post_signed(app, *request);
  co_return reply;
}

}  // namespace kadrel::engine
