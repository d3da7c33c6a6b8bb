#include "auth/backend.hpp"

#include <chrono>

#include "auth/texts.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "build_info/build_info.hpp"
#include "app/app.hpp"

namespace kadrel::auth {

Result<std::string> validate_origin(std::string_view text) {
  const auto parsed = url::parse_outside(trim(text));
  if (!parsed) return fail(texts::kOriginInvalid);
  if (!parsed->username.empty() || !parsed->password.empty() || parsed->query || parsed->fragment ||
      parsed->has_opaque_path || parsed->pathname() != "/" || parsed->scheme != "https") {
    return fail(texts::kOriginNotHttps);
  }
  std::string origin = parsed->href();
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

Result<std::string> configured_origin(const App& app) { return validate_origin(app.backend.origin); }

Result<http::Client> build_http_client(App& app) {
  http::ClientOptions options;
  options.ca_file = app.backend.caFile;
  options.stall = std::chrono::seconds(app.backend.stallSeconds);
  options.connect_timeout = std::chrono::seconds(app.backend.connectSeconds);
  options.total = std::chrono::seconds(app.backend.totalSeconds);
  auto client = http::Client::build(app.runtime, std::move(options));
  if (!client) return fail(texts::kClientUnavailable);
  return client;
}

Result<Json> read_json_response(const http::Response& reply) {
  if (reply.body_state == http::BodyState::TooLarge) return fail(texts::kReplyTooLarge);
  if (reply.body_state == http::BodyState::Incomplete) return fail(texts::kReplyIncomplete);
  auto value = parse_json_strict(as_text(reply.body));
  if (!value) return fail(texts::kReplyIncorrect);
  return value;
}

std::vector<http::Header> account_headers(std::optional<std::string_view> token) {
  std::vector<http::Header> headers;
  if (token) headers.push_back({"Authorization", "Bearer " + std::string(*token), true});
  headers.push_back({"x-tuvik-kadrel-version", std::string(build_info::kVersion), false});
  headers.push_back({"x-tuvik-kadrel-environment", std::string(build_info::kEnvironment), false});
  return headers;
}

}  // namespace kadrel::auth
