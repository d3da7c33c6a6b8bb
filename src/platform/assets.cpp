#include "platform/assets.hpp"

namespace kadrel::platform {
namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<Bytes> lookup_asset(const AssetTable& table, std::string_view key) {
  for (const auto& entry : table.entries) {
    if (entry.key == key) return decode_asset({entry.data, entry.size});
  }
  return std::nullopt;
}

std::string content_type_of(std::string_view key) {
  struct Kind {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},           {".png", "image/png"},
      {".svg", "image/svg+xml"},               {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},                  {".webp", "image/webp"},
      {".woff2", "font/woff2"},                {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},   {".map", "application/json"},
  };
  for (const auto& kind : kinds) {
    if (ends_with(key, kind.extension)) return std::string(kind.type);
  }
  return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view base_policy, std::span<const AssetHash> hashes) {
  std::string scripts;
  std::string styles;
  for (const auto& hash : hashes) {
    (hash.script ? scripts : styles).append(" ").append(hash.value);
  }
  std::string out;
  std::size_t start = 0;
  while (start <= base_policy.size()) {
    std::size_t end = base_policy.find(';', start);
    if (end == std::string_view::npos) end = base_policy.size();
    std::string_view directive = base_policy.substr(start, end - start);
    out.append(directive);
    std::string_view trimmed = directive;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    if (trimmed.starts_with("script-src ") || trimmed == "script-src") out.append(scripts);
    if (trimmed.starts_with("style-src ") || trimmed == "style-src") out.append(styles);
    if (end == base_policy.size()) break;
    out.push_back(';');
    start = end + 1;
  }
  return out;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view path,
                                std::string_view base_policy) {
  auto decoded = percent_decode(path);
  if (!decoded) return fail(kAssetPathInvalid, std::string(path));
  std::string key = *decoded;
  if (key.empty() || key == "/") key = "/index.html";
  if (key.front() != '/') key.insert(key.begin(), '/');
  auto body = lookup_asset(table, key);
  if (!body) return fail(kAssetMissing, key);
  ServedAsset served;
  served.content_type = content_type_of(key);
  if (ends_with(key, ".html")) served.content_security_policy = policy_with_hashes(base_policy, table.global_hashes);
  served.key = std::move(key);
  served.body = std::move(*body);
  return served;
}

}  // namespace kadrel::platform
