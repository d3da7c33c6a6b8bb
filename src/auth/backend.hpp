#pragma once
// Reaching the back end: the origin rule, the HTTPS client of one request, the reading of a
// reply body into JSON under its cap, and the account requests' common headers.
//
// Other folders use these for their own exchanges:
//   auto client = auth::build_http_client(app);              // "Connexion Tuvik indisponible."
//   auto reply = co_await client->send(std::move(request));  // error: transport failure
//   if (!reply) ... your own sentence ...
//   if (!reply->success()) ... look at reply->status first ...
//   auto value = auth::read_json_response(*reply);           // the three reply sentences
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::auth {

// The origin text ("https://" host [":" port], no trailing slash), or "Adresse Tuvik invalide."
// or the HTTPS sentence.
Result<std::string> validate_origin(std::string_view text);
// validate_origin of the back-end origin the application was built with.
Result<std::string> configured_origin(const App& app);

// A new client for one request, trusting the back-end configuration's CA when it has one, with
// its connect, stall and total limits.
Result<http::Client> build_http_client(App& app);

// The reply's body as one JSON value: "Réponse Tuvik trop volumineuse." past 1,048,576 bytes,
// "Réponse Tuvik incomplète." when the body was cut, "Réponse Tuvik incorrecte." when it is not
// one JSON value (nesting deeper than 128 included). The status is not looked at.
Result<Json> read_json_response(const http::Response& reply);

// "Authorization" (sensitive, when a token is given), "x-tuvik-kadrel-version",
// "x-tuvik-kadrel-environment", in that order.
std::vector<http::Header> account_headers(std::optional<std::string_view> token);

}  // namespace kadrel::auth
