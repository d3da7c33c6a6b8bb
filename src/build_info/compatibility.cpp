#include "build_info/compatibility.hpp"

#include "build_info/build_info.hpp"
#include "build_info/texts.hpp"

namespace kadrel::build_info {

namespace {

bool is_integer_one(const Json& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  if (found == object.end()) return false;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>() == 1;
  if (found->is_number_integer()) return found->get<std::int64_t>() == 1;
  return false;
}

}  // namespace

bool is_foreign_environment(const Json* value) {
  return value == nullptr || !value->is_string() || value->get_ref<const std::string&>() != kEnvironment;
}

std::optional<std::array<std::uint32_t, 3>> parse_version(std::string_view text) {
  std::array<std::uint32_t, 3> numbers{};
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (index >= 3) return std::nullopt;
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 0xFFFF'FFFFull) return std::nullopt;
    }
    numbers[index++] = static_cast<std::uint32_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (index != 3) return std::nullopt;
  return numbers;
}

bool is_build_older_than(std::string_view minimum) {
  const auto build = parse_version(kVersion);
  const auto wanted = parse_version(minimum);
  if (!build || !wanted) return true;
  return *build < *wanted;
}

Status check_compatibility_body(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return fail(texts::kCompatibilityIncorrect);
  const Json& value = *parsed;
  const Json empty = Json::object();
  const Json& object = value.is_object() ? value : empty;
  if (!is_integer_one(object, "apiVersion") || !is_integer_one(object, "healthProtocol")) {
    return fail(texts::kVersionsIncompatible);
  }
  const auto environment = object.find("environment");
  if (is_foreign_environment(environment == object.end() ? nullptr : &*environment)) {
    return fail(texts::kForeignEnvironment);
  }
  const auto minimum = object.find("minimumKadrelVersion");
  const std::string text = minimum != object.end() && minimum->is_string() ? minimum->get<std::string>() : std::string();
  if (is_build_older_than(text)) return fail(texts::kBuildTooOld);
  return ok();
}

Task<Status> check_compatibility(const http::Client& client, std::string_view origin) {
  http::Request request;
  request.method = "GET";
  request.url = std::string(origin) + "/api/desktop/v1/compatibility";
  request.body_limit = kCompatibilityLimit;
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return fail(texts::kBackendUnavailable);
  if (!reply->success()) co_return fail(texts::kBackendNotReady);
  if (reply->body_state == http::BodyState::TooLarge) co_return fail(texts::kCompatibilityTooLarge);
  if (reply->body_state == http::BodyState::Incomplete) co_return fail(texts::kCompatibilityUnreadable);
  co_return check_compatibility_body(as_text(reply->body));
}

}  // namespace kadrel::build_info
