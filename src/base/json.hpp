#pragma once
// JSON for the whole program: ordered_json for everything written (key order is the order of
// assignment, output compact), and a strict reader for records coming from files and peers.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kadrel {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one JSON text in one pass, in time linear in its length. Refuses a duplicated key in
// any object, nesting deeper than 128, a NUL byte anywhere, and anything but space, tab, line
// feed and carriage return around the value (a byte-order mark included). The refusal is a
// short English cause for the caller's sentence, in this reader's own words ("syntax error at
// byte 12", "invalid UTF-8 at byte 7", "duplicate key id"), never the bytes of the text itself
// beyond a key name made fit by quoted_in_cause: it is valid UTF-8 whatever was read.
Result<Json> parse_json_strict(std::string_view text);

// The same reading, except that a key repeated in an object keeps its later value, at the place
// of its first appearance, and the object lists the repeated names in order, as an array under
// `note_key` (choose a name no parsed text can hold, such as one that is not UTF-8).
Result<Json> parse_json_noting_repeats(std::string_view text, std::string_view note_key);

// Compact text of a value; fails (instead of throwing) on text that is not valid UTF-8.
Result<std::string> dump_json(const Json& value);

// A name or a value of the text read, as a cause quotes it: ill-formed UTF-8 replaced with
// U+FFFD and, past kMaxQuotedCharacters characters, cut and ended with "…".
inline constexpr std::size_t kMaxQuotedCharacters = 64;
std::string quoted_in_cause(std::string_view text);

// Name of a JSON value's type as the readers report it ("a string", "an object", ...).
std::string json_type_name(const Json& value);

enum class UnknownKeys { Skip, Reject };

// The declared fields of a record and the forms it may take.
struct RecordShape {
  std::vector<std::string_view> fields;
  bool array_form = true;                  // an array of exactly the declared fields, in order
  UnknownKeys unknown = UnknownKeys::Skip;  // what a key outside the record does
};

// A record opened against its shape. Getters fail with a short English cause; callers turn
// any failure into their own sentence, so one bad field rejects the whole record.
class Record {
 public:
  static Result<Record> open(const Json& value, const RecordShape& shape);

  // nullptr when the field is absent.
  const Json* find(std::string_view field) const;
  bool present_and_not_null(std::string_view field) const;

  Result<std::string> text(std::string_view field) const;
  Result<std::optional<std::string>> optional_text(std::string_view field) const;  // absent or null
  Result<bool> boolean(std::string_view field) const;
  Result<std::uint64_t> u64(std::string_view field) const;
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view field) const;
  Result<std::int64_t> i64(std::string_view field) const;
  Result<double> number(std::string_view field) const;
  Result<const Json*> object(std::string_view field) const;
  Result<const Json*> array(std::string_view field) const;
  Result<const Json*> any(std::string_view field) const;  // required, null allowed

 private:
  Record(const RecordShape* shape, std::vector<const Json*> values)
      : shape_(shape), values_(std::move(values)) {}
  Result<const Json*> required(std::string_view field) const;
  const RecordShape* shape_;
  std::vector<const Json*> values_;  // one per declared field
};

}  // namespace kadrel
