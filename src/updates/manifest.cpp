#include "updates/manifest.hpp"

#include "updates/texts.hpp"
#include "updates/url_parts.hpp"

namespace kadrel::updates {
namespace {

bool digits(std::string_view s, std::size_t at, std::size_t count, int& value) {
  if (at + count > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

// The text of a key that must be a string when present; null counts as absent.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(std::string(key) + " is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

struct Entry {
  std::string url;
  std::string signature;
};

// An object with a url that parses as a URL and a signature string.
Result<Entry> read_entry(const Json& value, std::string_view where) {
  if (!value.is_object()) return fail(std::string(where) + " is not an object");
  auto url = optional_string(value, "url");
  if (!url || !*url) return fail(std::string(where) + " has no url");
  auto parts = parse_url_parts(**url);
  if (!parts) return fail(std::string(where) + " has an unreadable url");
  auto signature = optional_string(value, "signature");
  if (!signature || !*signature) return fail(std::string(where) + " has no signature");
  return Entry{std::move(parts->href), std::move(**signature)};
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t at = 19;
  if (s[at] == '.') {
    ++at;
    const std::size_t first = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == first) return false;
  }
  if (at >= s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  int offset_hour = 0, offset_minute = 0;
  if (!digits(s, at + 1, 2, offset_hour) || at + 3 >= s.size() || s[at + 3] != ':' ||
      !digits(s, at + 4, 2, offset_minute) || at + 6 != s.size()) {
    return false;
  }
  return offset_hour <= 23 && offset_minute <= 59;
}

Result<std::optional<UpdateRecord>> read_manifest(std::string_view body, const SemVer& running) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return fail("manifest is not JSON", parsed.error());
  Json manifest = std::move(*parsed);
  if (!manifest.is_object()) return fail("manifest is not an object");

  // The version, under "version" or in its place "name" (not both).
  auto version_key = optional_string(manifest, "version");
  auto name_key = optional_string(manifest, "name");
  if (!version_key) return fail(version_key.error());
  if (!name_key) return fail(name_key.error());
  if (*version_key && *name_key) return fail("manifest has both version and name");
  const std::optional<std::string>& version_text = *version_key ? *version_key : *name_key;
  if (!version_text) return fail("manifest has no version");
  auto version = parse_semver(*version_text);
  if (!version) return fail("manifest version is not a semantic version");

  if (auto notes = optional_string(manifest, "notes"); !notes) return fail(notes.error());
  auto date = optional_string(manifest, "pub_date");
  if (!date) return fail(date.error());
  if (*date && !is_rfc3339_date_time(**date)) return fail("manifest date is unreadable");

  // Every platform entry must be readable, whatever its platform; then this build's is chosen.
  std::optional<Entry> chosen;
  const auto platforms = manifest.find("platforms");
  if (platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("platforms is not an object");
    std::optional<Entry> nsis, plain;
    for (const auto& [key, value] : platforms->items()) {
      auto entry = read_entry(value, "platform " + key);
      if (!entry) return fail(entry.error());
      if (key == kPlatformKeyNsis) nsis = std::move(*entry);
      if (key == kPlatformKey) plain = std::move(*entry);
    }
    chosen = nsis ? std::move(nsis) : std::move(plain);
    if (!chosen) return fail("manifest has no entry for this platform");
  } else {
    auto entry = read_entry(manifest, "manifest");
    if (!entry) return fail(entry.error());
    chosen = std::move(*entry);
  }

  if (compare_versions(*version, running) != std::strong_ordering::greater) {
    return std::optional<UpdateRecord>();
  }
  UpdateRecord record;
  record.version = *version;
  record.version_text = version->text();
  record.url = std::move(chosen->url);
  record.signature = std::move(chosen->signature);
  record.manifest = std::move(manifest);
  return std::optional<UpdateRecord>(std::move(record));
}

}  // namespace kadrel::updates
