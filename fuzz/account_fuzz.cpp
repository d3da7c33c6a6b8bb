// The account side's readers of what the back end, the browser and the login page send: the
// token exchange's reply, the relay's replies, the session file once opened and its checks,
// the login window's navigation filter, a redirect's Location and the origin rule. The first
// byte picks the reader.
//
// Each reader's verdict is checked against the rules it implements, stated again here: an
// accepted token is the reply's 43-character "sessionToken", a relay failure carries the first
// 250 characters of the reply's "error", a restored session has the right shape, the build's
// origin and a future expiry, a navigation allowed is the back-end origin or this sign-in's
// redirect, a redirect followed is https and, where it must be, on the first origin.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "auth/backend.hpp"
#include "auth/login.hpp"
#include "auth/profile.hpp"
#include "auth/session_file.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"

namespace {

using kadrel::Json;
using kadrel::fuzz::require;
namespace url = kadrel::url;

constexpr std::string_view kOrigin = "https://recette.tuvik.example";
constexpr std::string_view kRedirectUri = "http://127.0.0.1:49152/tuvik-auth";
constexpr std::uint64_t kNowSeconds = 1'800'000'000;

bool session_token_shaped(std::string_view text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

// A reply of that status and body, read whole.
kadrel::http::Response reply_of(long status, std::string_view body) {
  kadrel::http::Response reply;
  reply.status = status;
  reply.body.assign(body.begin(), body.end());
  return reply;
}

// ---- Token exchange ------------------------------------------------------------------------

void token_reply(std::string_view body) {
  const auto value = kadrel::auth::read_json_response(reply_of(200, body));
  const auto strict = kadrel::parse_json_strict(body);
  require(value.has_value() == strict.has_value(), "a token reply is read as one JSON value");
  if (!value) return;
  const auto token = kadrel::auth::read_session_token(*value);
  std::optional<std::string> wanted;
  if (value->is_object() && value->contains("sessionToken") && (*value)["sessionToken"].is_string()) {
    const std::string& member = (*value)["sessionToken"].get_ref<const std::string&>();
    if (session_token_shaped(member)) wanted = member;
  }
  require(token.has_value() == wanted.has_value(),
          "a reply gives a token exactly when its sessionToken is 43 characters of the token alphabet", body);
  if (token) require(*token == *wanted, "the token kept is the reply's sessionToken", *token);
  if (!token) require(token.error() == "Connexion Tuvik incorrecte.", "a refused token reply says so", token.error());
}

// ---- Relay ---------------------------------------------------------------------------------

std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void relay_reply(std::string_view input) {
  if (input.size() < 2) return;
  const long status = 100 + (static_cast<unsigned char>(input[0]) * 256 + static_cast<unsigned char>(input[1])) % 500;
  const std::string_view body = input.substr(2);
  const auto value = kadrel::auth::read_json_response(reply_of(status, body));
  if (!value) return;
  const auto outcome = kadrel::auth::relay_outcome(status, *value);
  if (status >= 200 && status <= 299) {
    require(outcome.has_value() && *outcome == *value, "a 2xx reply's value reaches the page as it came");
    return;
  }
  require(!outcome.has_value(), "any other status fails the call");
  const std::string& text = outcome.error();
  if (value->is_object() && value->contains("error") && (*value)["error"].is_string()) {
    const std::string& error = (*value)["error"].get_ref<const std::string&>();
    require(error.starts_with(text), "the failure is the start of the reply's error", text);
    require(kadrel::is_valid_utf8(text), "the failure is whole characters", text);
    require(scalar_count(text) == std::min<std::size_t>(250, scalar_count(error)),
            "the failure is the reply's error cut to 250 characters", text);
  } else {
    require(text == "Cette action n’a pas abouti.", "a reply without a string error gives the fixed sentence", text);
  }
}

// ---- The session file, once opened -----------------------------------------------------------

struct SavedSession {
  std::string token;
  std::string origin;
  std::uint64_t expires = 0;
};

// The record: an object with "token", "origin" and "expires" each once (other keys skipped) or
// an array of exactly those three; two strings and an unsigned integer.
std::optional<SavedSession> saved_session_of(const Json& value) {
  const Json *token = nullptr, *origin = nullptr, *expires = nullptr;
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    token = &value[0];
    origin = &value[1];
    expires = &value[2];
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (it.key() == "token") token = &it.value();
      if (it.key() == "origin") origin = &it.value();
      if (it.key() == "expires") expires = &it.value();
    }
  } else {
    return std::nullopt;
  }
  if (token == nullptr || origin == nullptr || expires == nullptr || !token->is_string() || !origin->is_string() ||
      !expires->is_number_unsigned()) {
    return std::nullopt;
  }
  return SavedSession{token->get<std::string>(), origin->get<std::string>(), expires->get<std::uint64_t>()};
}

void saved_session(std::uint8_t flags, std::string_view text) {
  const auto credential = kadrel::auth::parse_credential(text);
  const auto strict = kadrel::parse_json_strict(text);
  const auto wanted = strict ? saved_session_of(*strict) : std::nullopt;
  require(credential.has_value() == wanted.has_value(), "a session file is read by the record's rules", text);
  if (!credential) {
    require(credential.error() == "Connexion incorrecte.", "an unreadable session says so", credential.error());
    return;
  }
  require(credential->token == wanted->token && credential->origin == wanted->origin &&
              credential->expires == wanted->expires,
          "the session read is the record's");
  const bool origin_fails = (flags & 1) != 0;
  const kadrel::Result<std::string> configured =
      origin_fails ? kadrel::Result<std::string>(kadrel::fail("Adresse Tuvik invalide.")) : std::string(kOrigin);
  const auto usable = kadrel::auth::saved_session_usable(*credential, configured, kNowSeconds);
  if (!session_token_shaped(wanted->token)) {
    require(usable.has_value() && !*usable, "a session with a malformed token is deleted, whatever the origin");
    return;
  }
  if (origin_fails) {
    require(!usable.has_value() && usable.error() == "Adresse Tuvik invalide.",
            "a refused build origin is reported and the file kept");
    return;
  }
  const bool restore = wanted->origin == kOrigin && kNowSeconds < wanted->expires;
  require(usable.has_value() && *usable == restore,
          "a session is restored exactly when it is of the build's origin and not yet expired");
}

// ---- The login window's navigations ----------------------------------------------------------

// The tuple origin's parts, or nothing when the origin is opaque. A blob: URL has the origin of
// the http or https URL its path holds.
std::optional<std::string> tuple_origin(const url::Url& parsed) {
  if (parsed.scheme == "blob") {
    const auto inner = url::parse(parsed.pathname());
    if (!inner || (inner->scheme != "http" && inner->scheme != "https")) return std::nullopt;
    return tuple_origin(*inner);
  }
  const auto port = url::default_port(parsed.scheme);
  if (parsed.scheme != "http" && parsed.scheme != "https" && parsed.scheme != "ws" && parsed.scheme != "wss" &&
      parsed.scheme != "ftp") {
    return std::nullopt;
  }
  return parsed.scheme + "://" + parsed.host.value_or("") + ":" + std::to_string(parsed.port.value_or(*port));
}

void navigation(std::string_view input) {
  auto [target, origin_text] = kadrel::fuzz::split_two(input);
  const std::string origin = origin_text.empty() ? std::string(kOrigin) : std::string(origin_text);
  const bool allowed = kadrel::auth::allow_login_navigation(target, origin, kRedirectUri);
  const auto parsed = url::parse(target);
  const auto origin_url = url::parse(origin);
  bool wanted = false;
  if (parsed && origin_url && parsed->username.empty() && parsed->password.empty()) {
    const auto mine = tuple_origin(*parsed);
    const auto back_end = tuple_origin(*origin_url);
    const bool same_origin = mine && back_end && *mine == *back_end;
    const bool redirect = parsed->scheme == "http" && parsed->host == "127.0.0.1" && parsed->port == 49152 &&
                          parsed->pathname() == "/tuvik-auth" && !parsed->fragment;
    wanted = same_origin || redirect;
  }
  require(allowed == wanted, "a navigation is allowed exactly to the back-end origin or to the redirect", target);
  if (allowed && origin_text.empty()) {
    // What the window then loads, as text: the back end's pages, or the redirect with a query.
    const std::string href = parsed->href();
    const bool back_end =
        href.starts_with("https://recette.tuvik.example/") || href.starts_with("blob:https://recette.tuvik.example/");
    const bool redirect = href == kRedirectUri || href.starts_with(std::string(kRedirectUri) + "?");
    require(back_end || redirect, "an allowed navigation is the back end's or the redirect", href);
    if (redirect) require(href.find('#') == std::string::npos, "the redirect is allowed without a fragment", href);
  }
}

// ---- A redirect's Location -----------------------------------------------------------------

// Location resolved against the request's address, as the transfer resolves it.
std::optional<std::string> resolved(std::string_view base, std::string_view location) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<std::string> out;
  const std::string base_text(base);
  const std::string location_text(location);
  if (curl_url_set(handle, CURLUPART_URL, base_text.c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, location_text.c_str(), CURLU_ALLOW_SPACE) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
  }
  curl_url_cleanup(handle);
  return out;
}

bool same_tuple_origin(std::string_view a, std::string_view b) {
  const auto first = url::parse(a);
  const auto second = url::parse(b);
  if (!first || !second) return false;
  const auto x = tuple_origin(*first);
  const auto y = tuple_origin(*second);
  return x && y && *x == *y;
}

void redirect(std::string_view input) {
  if (input.size() < 2 || input.find('\0') != std::string_view::npos) return;
  static constexpr long kStatuses[] = {301, 302, 303, 307, 308};
  const long status = kStatuses[static_cast<unsigned char>(input[0]) % 5];
  const auto flags = static_cast<unsigned char>(input[1]);
  const std::string_view location = input.substr(2);
  const std::string current = std::string(kOrigin) + "/api/desktop/v1/bootstrap";
  const auto target = resolved(current, location);
  if (!target) return;

  kadrel::http::Request request;
  request.method = (flags & 3) == 0 ? "GET" : (flags & 3) == 1 ? "POST" : "HEAD";
  request.url = current;
  request.stay_on_origin = (flags & 4) != 0;
  if (request.method == "POST") request.body = "{}";
  request.headers = kadrel::auth::account_headers(std::string(43, 'A'));
  if (request.method == "POST") request.headers.push_back({"content-type", "application/json", false});
  const kadrel::http::Request before = request;
  const auto first_origin = kadrel::http::origin_of(current);
  require(first_origin.has_value(), "the request's own address has an origin");

  const auto followed = kadrel::http::follow_redirect(request, status, *target, *first_origin);
  if (!followed) {
    require(request.url == before.url && request.method == before.method && request.body == before.body &&
                request.headers.size() == before.headers.size(),
            "a redirect refused leaves the request as it was");
    return;
  }
  const auto next_origin = kadrel::http::origin_of(*target);
  require(request.url == *target, "the request goes to the Location", *target);
  require(next_origin && next_origin->starts_with("https://"), "a redirect followed is https", *target);
  if (const auto parsed = url::parse(*target)) {
    require(parsed->scheme == "https", "a redirect followed is https by the URL Standard too", *target);
  }
  const bool same = *next_origin == *first_origin;
  if (request.stay_on_origin) {
    require(same, "a request kept on its origin follows only a redirect on that origin", *target);
    if (url::parse(*target)) {
      require(same_tuple_origin(*target, current), "the URL Standard sees the same origin", *target);
    }
  }
  const bool bearer = std::any_of(request.headers.begin(), request.headers.end(),
                                  [](const kadrel::http::Header& header) { return header.sensitive; });
  if (bearer) {
    require(same, "the bearer goes only to its own origin", *target);
    if (url::parse(*target)) {
      require(same_tuple_origin(*target, current), "the URL Standard sees the bearer's origin", *target);
    }
  } else {
    require(!same, "the bearer stays with a redirect on its origin", *target);
  }
  const bool to_get = status == 303 || ((status == 301 || status == 302) && before.method == "POST");
  if (to_get) {
    require(request.method == (before.method == "HEAD" ? "HEAD" : "GET") && !request.body,
            "303, and 301 or 302 after a POST, give a request without a body");
    for (const auto& header : request.headers) {
      require(header.name != "content-type", "a request without a body has no content type");
    }
  } else {
    require(request.method == before.method && request.body == before.body,
            "other redirects keep the method and the body");
  }
}

// ---- The origin rule -----------------------------------------------------------------------

void origin_rule(std::string_view text) {
  const auto origin = kadrel::auth::validate_origin(text);
  if (!origin) {
    require(origin.error() == "Adresse Tuvik invalide." ||
                origin.error() == "Tuvik Remote exige une origine HTTPS valide ; HTTP local est réservé au développement.",
            "a refused origin says one of the two sentences", origin.error());
    return;
  }
  const auto parsed = url::parse(kadrel::trim(text));
  require(parsed && parsed->scheme == "https" && parsed->username.empty() && parsed->password.empty() &&
              !parsed->query && !parsed->fragment && parsed->pathname() == "/",
          "an origin accepted is https, with no credentials, query, fragment or path", *origin);
  const std::string wanted =
      "https://" + *parsed->host + (parsed->port ? ":" + std::to_string(*parsed->port) : std::string());
  require(*origin == wanted, "an origin is https:// and the host, and the port when it is not 443", *origin);
  const auto again = kadrel::auth::validate_origin(*origin);
  require(again && *again == *origin, "an origin validates to itself", *origin);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto text = kadrel::fuzz::as_view(data + 2, size - 2);
  switch (data[0] % 6) {
    case 0: token_reply(text); break;
    case 1: relay_reply(text); break;
    case 2: saved_session(data[1], text); break;
    case 3: navigation(text); break;
    case 4: redirect(text); break;
    default: origin_rule(text); break;
  }
  return 0;
}
