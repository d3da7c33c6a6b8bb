#include "support/fake_backend/agent_routes.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>

namespace kadrel::testing {
namespace {

using OJson = nlohmann::ordered_json;

std::string hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  char pair[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    out += pair;
  }
  return out;
}

std::optional<std::string> base64_decode(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                   reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (size < 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  out.resize(static_cast<std::size_t>(size) - padding);
  return out;
}

// Verifies an Ed25519 signature (base64) of `message` with a public key text (base64 SPKI).
bool verify(const std::string& public_key_text, const std::string& message, const std::string& signature_text) {
  auto spki = base64_decode(public_key_text);
  auto signature = base64_decode(signature_text);
  if (!spki || spki->size() != 44 || !signature || signature->size() != 64) return false;
  const auto* cursor = reinterpret_cast<const unsigned char*>(spki->data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki->size()));
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool good = context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return good;
}

bool is_hex(const std::string& text, bool lower_only) {
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!(digit || lower || (!lower_only && upper))) return false;
  }
  return true;
}

Reply refuse(AgentBackend& state, int status, const std::string& reason) {
  state.rejections.push_back(reason);
  return Reply::json(status, OJson{{"error", reason}}.dump());
}

std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks the three signature headers against the raw request; the device's id on success.
std::optional<std::string> check_signed(AgentBackend& state, const RecordedRequest& request, OJson& body,
                                        std::string& reason) {
  const auto timestamp = request.header("x-agent-timestamp");
  const auto nonce = request.header("x-agent-nonce");
  const auto signature = request.header("x-agent-signature");
  if (!timestamp || !nonce || !signature) return reason = "en-têtes de signature manquants", std::nullopt;
  if (request.header_count("authorization") != 0) return reason = "jeton de compte inattendu", std::nullopt;
  if (timestamp->empty() || timestamp->size() > 19 || !is_hex(*timestamp, true) ||
      timestamp->find_first_not_of("0123456789") != std::string::npos) {
    return reason = "horodatage invalide", std::nullopt;
  }
  const std::int64_t now = state.now_ms ? state.now_ms() : system_now_ms();
  const std::int64_t sent = std::stoll(*timestamp);
  if (sent < now - state.window_ms || sent > now + state.window_ms) return reason = "horodatage hors fenêtre", std::nullopt;
  if (nonce->size() != 32 || !is_hex(*nonce, true) || (*nonce)[12] != '4' ||
      std::string("89ab").find((*nonce)[16]) == std::string::npos) {
    return reason = "nonce invalide", std::nullopt;
  }
  if (!state.nonces.insert(*nonce).second) return reason = "nonce déjà vu", std::nullopt;
  body = OJson::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("deviceId") || !body["deviceId"].is_string()) {
    return reason = "corps invalide", std::nullopt;
  }
  const std::string device = body["deviceId"].get<std::string>();
  const auto known = state.devices.find(device);
  if (known == state.devices.end()) return reason = "appareil inconnu", std::nullopt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(request.body.data()), request.body.size(), digest);
  const std::string text = request.method + "\n" + request.path + "\n" + *timestamp + "\n" + *nonce + "\n" +
                           hex(digest, sizeof digest);
  if (!verify(known->second, text, *signature)) return reason = "signature refusée", std::nullopt;
  return device;
}

OJson session_json(const AgentBackend& state) {
  static const char* kStatus[] = {"", "WAITING_CONSENT", "AUTHORIZED", "ACTIVE", "EXPIRED"};
  OJson session{{"id", state.session_id},
                {"status", kStatus[static_cast<int>(state.current)]},
                {"accessType", "GUIDED"},
                {"expiresAt", "2030-01-01T00:00:00Z"},
                {"technicianName", "Technicienne Tuvik"},
                {"requestId", "req-1"}};
  if (state.current >= AgentBackend::Stage::Authorized) session["consentedAt"] = "2026-12-15T13:00:00Z";
  if (state.current >= AgentBackend::Stage::Active) session["startedAt"] = "2026-12-15T13:00:05Z";
  if (state.current == AgentBackend::Stage::Active && state.grant_id) {
    session["guidanceGrantId"] = *state.grant_id;
    session["guidanceConsentedAtMs"] = 1'700'000'000'000ULL;
    session["guidanceFrame"] = state.frame ? *state.frame : OJson();
  }
  return session;
}

}  // namespace

std::optional<std::string> check_signed_agent_request(AgentBackend& state, const RecordedRequest& request,
                                                      OJson& body, std::string& reason) {
  return check_signed(state, request, body, reason);
}

std::string AgentBackend::issue_enrollment_token() {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  std::string token = hex(bytes, sizeof bytes);
  std::lock_guard<std::mutex> held(mutex);
  tokens.insert(token);
  return token;
}

void AgentBackend::open_session(std::string id) {
  std::lock_guard<std::mutex> held(mutex);
  session_id = std::move(id);
  current = Stage::WaitingConsent;
  grant_id.reset();
  frame.reset();
}

void AgentBackend::give_consent() {
  std::lock_guard<std::mutex> held(mutex);
  current = Stage::Authorized;
}

void AgentBackend::grant_guidance(nlohmann::ordered_json guide, std::string grant) {
  std::lock_guard<std::mutex> held(mutex);
  grant_id = std::move(grant);
  frame = std::move(guide);
}

void AgentBackend::expire() {
  std::lock_guard<std::mutex> held(mutex);
  current = Stage::Expired;
  grant_id.reset();
  frame.reset();
}

AgentBackend::Stage AgentBackend::stage() {
  std::lock_guard<std::mutex> held(mutex);
  return current;
}

std::vector<std::string> AgentBackend::rejections_seen() {
  std::lock_guard<std::mutex> held(mutex);
  return rejections;
}

std::optional<std::string> AgentBackend::last_stopped_session() {
  std::lock_guard<std::mutex> held(mutex);
  return stopped_session;
}

std::vector<std::string> AgentBackend::enrolled_devices() {
  std::lock_guard<std::mutex> held(mutex);
  std::vector<std::string> out;
  for (const auto& [id, key] : devices) out.push_back(id);
  return out;
}

std::shared_ptr<AgentBackend> AgentBackend::install(FakeBackend& server, std::shared_ptr<DesktopBackend> desktop) {
  auto state = std::make_shared<AgentBackend>();
  state->desktop = desktop;

  if (desktop) {
    // A fresh single-use code for each association, for a signed-in account only.
    server.route("POST", "/api/desktop/v1/device/enrollment", [state, desktop](const RecordedRequest& request) {
      const auto authorization = request.header("authorization");
      if (!authorization || !authorization->starts_with("Bearer ") ||
          !desktop->token_valid(authorization->substr(7))) {
        return Reply::json(401, OJson{{"error", "session refusée"}}.dump());
      }
      OJson body = OJson::parse(request.body, nullptr, false);
      if (!body.is_object() || !body.contains("equipmentId") || !body["equipmentId"].is_string()) {
        return Reply::json(400, OJson{{"error", "équipement manquant"}}.dump());
      }
      return Reply::json(200, OJson{{"enrollmentToken", state->issue_enrollment_token()}}.dump());
    });
  }

  server.route("POST", "/api/agent/enroll", [state](const RecordedRequest& request) {
    std::lock_guard<std::mutex> held(state->mutex);
    const OJson body = OJson::parse(request.body, nullptr, false);
    auto text = [&body](const char* key) -> std::optional<std::string> {
      if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
      return body[key].get<std::string>();
    };
    const auto token = text("token");
    const auto public_key = text("publicKey");
    const auto signature = text("signature");
    const auto name = text("name");
    if (!token || !public_key || !signature || !name) return refuse(*state, 400, "champs manquants");
    if (request.header_count("authorization") != 0 || request.header_count("x-agent-signature") != 0) {
      return refuse(*state, 400, "en-têtes inattendus");
    }
    if (token->size() != 64 || !is_hex(*token, false)) return refuse(*state, 400, "code mal formé");
    if (name->empty() || name->size() > 100) return refuse(*state, 400, "nom invalide");
    if (!state->tokens.contains(*token)) return refuse(*state, 403, "code inconnu ou déjà utilisé");
    if (!verify(*public_key, "tuvik-agent-enroll:v1:" + *token + ":" + *public_key, *signature)) {
      return refuse(*state, 403, "signature d’association refusée");
    }
    state->tokens.erase(*token);
    const std::string device = "dev-" + std::to_string(state->next_device++);
    state->devices[device] = *public_key;
    if (state->desktop) {
      std::lock_guard<std::mutex> desktop_held(state->desktop->mutex);
      state->desktop->profile["devices"].push_back(OJson{{"id", device}, {"name", *name}});
    }
    return Reply::json(201, OJson{{"deviceId", device}}.dump());
  });

  server.route("POST", "/api/agent/heartbeat", [state](const RecordedRequest& request) {
    std::lock_guard<std::mutex> held(state->mutex);
    OJson body;
    std::string reason;
    if (!check_signed(*state, request, body, reason)) return refuse(*state, 401, reason);
    if (body.contains("stoppedSessionId")) {
      if (!body["stoppedSessionId"].is_string()) return refuse(*state, 400, "arrêt mal formé");
      state->stopped_session = body["stoppedSessionId"].get<std::string>();
    }
    if (state->before_heartbeat_reply) state->before_heartbeat_reply(*state);
    OJson reply{{"ok", true}, {"transportEnabled", state->current == Stage::Active && state->transport_enabled}};
    reply["session"] = state->current == Stage::None ? OJson() : session_json(*state);
    return Reply::json(200, reply.dump());
  });

  server.route("POST", "/api/agent/session/start", [state](const RecordedRequest& request) {
    std::lock_guard<std::mutex> held(state->mutex);
    OJson body;
    std::string reason;
    if (!check_signed(*state, request, body, reason)) return refuse(*state, 401, reason);
    if (!body.contains("sessionId") || !body["sessionId"].is_string() ||
        body["sessionId"].get<std::string>() != state->session_id || state->current != Stage::Authorized) {
      return refuse(*state, 409, "session non démarrable");
    }
    state->current = Stage::Active;
    return Reply::json(200, OJson{{"sessionId", state->session_id},
                                  {"status", "ACTIVE"},
                                  {"startedAt", "2026-12-15T13:00:05Z"},
                                  {"transportEnabled", state->transport_enabled}}
                                .dump());
  });
  return state;
}

void install_agent_routes(FakeBackend& server) { AgentBackend::install(server); }
KADREL_FAKE_BACKEND_ROUTES(install_agent_routes);

}  // namespace kadrel::testing
