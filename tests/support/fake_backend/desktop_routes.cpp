#include "support/fake_backend/desktop_routes.hpp"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace kadrel::testing {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kApi = "/api/desktop/v1/";

std::string b64url(const unsigned char* data, std::size_t size) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (size - i == 1) {
    const unsigned v = data[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string random43() {
  unsigned char bytes[32];
  RAND_bytes(bytes, sizeof bytes);
  return b64url(bytes, sizeof bytes);
}

std::string challenge_of(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return b64url(digest, sizeof digest);
}

bool is_b64url43(const std::string& text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

// The back end reads forms with a decoder of its own, not the program's: a fault in the
// program's encoder must not be hidden by the same fault on the receiving side.
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    pairs.emplace_back(form_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Reply error_reply(int status, std::string_view text) {
  return Reply::json(status, OJson{{"error", text}}.dump());
}

bool has_version_headers(const RecordedRequest& request) {
  return request.header("x-tuvik-kadrel-version") == "0.3.0" &&
         request.header("x-tuvik-kadrel-environment") == "recette";
}

std::optional<std::string> bearer_of(const RecordedRequest& request) {
  auto value = request.header("authorization");
  if (!value || value->rfind("Bearer ", 0) != 0) return std::nullopt;
  return value->substr(7);
}

}  // namespace

OJson DesktopBackend::default_profile() {
  return OJson{{"user", {{"id", "user-1"}, {"name", "Camille Test"}, {"email", "camille@example.test"}}},
               {"organizations", OJson::array()},
               {"services", OJson::array()},
               {"equipment", OJson::array({OJson{{"id", "eq-1"}, {"name", "Portable"}}})},
               {"devices", OJson::array()},
               {"entitlements", OJson::array()},
               {"permissions", OJson::array()},
               {"technician", {{"available", false}}}};
}

std::string DesktopBackend::issue_token() {
  std::lock_guard<std::mutex> held(mutex);
  std::string token = random43();
  tokens.insert(token);
  return token;
}

bool DesktopBackend::token_valid(const std::string& token) {
  std::lock_guard<std::mutex> held(mutex);
  return tokens.contains(token);
}

bool DesktopBackend::accepts_bearer(const RecordedRequest& request) {
  auto token = bearer_of(request);
  return token && has_version_headers(request) && token_valid(*token);
}

std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) { return parse_query(query); }

std::shared_ptr<DesktopBackend> DesktopBackend::install(FakeBackend& server) {
  auto state = std::make_shared<DesktopBackend>();
  const std::string api(kApi);

  server.route("GET", api + "compatibility", [state](const RecordedRequest&) {
    std::lock_guard<std::mutex> held(state->mutex);
    return Reply::json(200, state->compatibility.dump());
  });

  server.route("GET", "/kadrel/connexion", [state](const RecordedRequest& request) {
    const auto pairs = parse_query(request.query);
    const std::vector<std::string> expected{"client_id", "redirect_uri", "state", "code_challenge"};
    if (pairs.size() != expected.size()) return Reply::text(400, "bad query");
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (pairs[i].first != expected[i]) return Reply::text(400, "bad query");
    }
    const std::string& redirect_uri = pairs[1].second;
    const std::string& login_state = pairs[2].second;
    const std::string& challenge = pairs[3].second;
    const std::string prefix = "http://127.0.0.1:";
    const std::string suffix = "/tuvik-auth";
    if (pairs[0].second != "tuvik-kadrel" || redirect_uri.rfind(prefix, 0) != 0 ||
        redirect_uri.size() <= prefix.size() + suffix.size() ||
        redirect_uri.compare(redirect_uri.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        !is_b64url43(login_state) || !is_b64url43(challenge)) {
      return Reply::text(400, "bad query");
    }
    std::lock_guard<std::mutex> held(state->mutex);
    if (state->deny_login) {
      return Reply::redirect(302, redirect_uri + "?state=" + form_encode(login_state) +
                                      "&error=access_denied");
    }
    std::string code = random43();
    state->codes[code] = PendingCode{challenge, redirect_uri, false};
    return Reply::redirect(302, redirect_uri + "?state=" + form_encode(login_state) + "&code=" + code);
  });

  server.route("POST", api + "auth/token", [state](const RecordedRequest& request) {
    if (!has_version_headers(request) || request.header("authorization")) {
      return error_reply(400, "en-têtes incorrects");
    }
    OJson body = OJson::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("clientId") || !body.contains("code") ||
        !body.contains("redirectUri") || !body.contains("verifier") || body["clientId"] != "tuvik-kadrel" ||
        !body["code"].is_string() || !body["redirectUri"].is_string() || !body["verifier"].is_string()) {
      return error_reply(400, "demande incorrecte");
    }
    std::lock_guard<std::mutex> held(state->mutex);
    auto found = state->codes.find(body["code"].get<std::string>());
    if (found == state->codes.end() || found->second.used) return error_reply(400, "code inconnu");
    found->second.used = true;
    if (found->second.redirect_uri != body["redirectUri"].get<std::string>() ||
        found->second.challenge != challenge_of(body["verifier"].get<std::string>())) {
      return error_reply(400, "vérificateur refusé");
    }
    std::string token = random43();
    state->tokens.insert(token);
    return Reply::json(200, OJson{{"sessionToken", token}}.dump());
  });

  auto bearer_route = [state, &server](const std::string& method, const std::string& path,
                                       std::function<Reply(const RecordedRequest&)> body) {
    server.route(method, path, [state, body](const RecordedRequest& request) {
      if (!state->accepts_bearer(request)) return error_reply(401, "session refusée");
      return body(request);
    });
  };

  bearer_route("GET", api + "bootstrap", [state](const RecordedRequest&) {
    std::lock_guard<std::mutex> held(state->mutex);
    return Reply::json(200, state->profile.dump());
  });

  server.route("POST", api + "logout", [state](const RecordedRequest& request) {
    auto token = bearer_of(request);
    std::lock_guard<std::mutex> held(state->mutex);
    if (!token || !state->tokens.contains(*token)) return error_reply(401, "session refusée");
    state->tokens.erase(*token);
    state->revoked.insert(*token);
    return Reply::json(200, "{}");
  });

  // The relay's resources answer what they received.
  const std::vector<std::pair<std::string, std::string>> relay{
      {"GET", "academy"},        {"GET", "art"},          {"POST", "support/request"},
      {"GET", "remote"},         {"POST", "remote"},      {"POST", "remote/policy"},
      {"GET", "notifications"},  {"POST", "notifications"}};
  for (const auto& [method, path] : relay) {
    bearer_route(method, api + path, [path = path](const RecordedRequest& request) {
      OJson echo{{"path", path}, {"query", request.query}};
      echo["body"] = request.body.empty() ? OJson() : OJson::parse(request.body, nullptr, false);
      return Reply::json(200, echo.dump());
    });
  }

  bearer_route("POST", api + "device/enrollment", [state](const RecordedRequest& request) {
    OJson body = OJson::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("equipmentId") || !body["equipmentId"].is_string()) {
      return error_reply(400, "équipement manquant");
    }
    std::lock_guard<std::mutex> held(state->mutex);
    return Reply::json(200, OJson{{"enrollmentToken", state->enrollment_token}}.dump());
  });

  return state;
}

void install_desktop_routes(FakeBackend& server) { DesktopBackend::install(server); }
KADREL_FAKE_BACKEND_ROUTES(install_desktop_routes);

namespace {
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}
}  // namespace

BrowserResult fake_browser_login(const std::string& login_url, const std::string& ca_file) {
  BrowserResult result;
  CURL* curl = curl_easy_init();
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, login_url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (status / 100 == 3 && location != nullptr) {
      result.redirected_to = location;
      body.clear();
      curl_easy_setopt(curl, CURLOPT_URL, result.redirected_to.c_str());
      code = curl_easy_perform(curl);
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    result.status = status;
  }
  if (code != CURLE_OK) result.error = curl_easy_strerror(code);
  result.body = body;
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace kadrel::testing
