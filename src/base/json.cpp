#include "base/json.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace kadrel {
namespace {

using Members = Json::object_t::Container;

// The keys of one large object, as positions in its members ordered by key. A balanced tree
// keeps each check logarithmic whatever keys a peer chooses; with a hash of fixed seed, crafted
// colliding keys would bring the square back.
class KeyIndex {
 public:
  explicit KeyIndex(const Members& members) : positions_(ByKey{&members}) {}

  // Records the key of member `position`; answers the position of an earlier member with the
  // same key, if there is one (the index then keeps the earlier one).
  std::optional<std::size_t> add(std::size_t position) {
    auto [at, added] = positions_.insert(position);
    if (added) return std::nullopt;
    return *at;
  }

 private:
  struct ByKey {
    const Members* members;  // the object's own container, which stays put while it is open
    bool operator()(std::size_t a, std::size_t b) const { return (*members)[a].first < (*members)[b].first; }
  };
  std::set<std::size_t, ByKey> positions_;
};

// The cause of a text the parser refused, in this reader's words, with the position (the count
// of bytes read, the faulty one last). Only the kind is taken from the library's message, from
// its own words: what follows "; last read: " quotes the bytes read, which need not be UTF-8
// and may be anything a peer sent. A fault after a whole value is trailing characters.
std::string syntax_cause(const nlohmann::detail::exception& error, std::size_t position, bool after_value) {
  std::string_view message = error.what();
  if (const auto quoted = message.find("; last read: "); quoted != std::string_view::npos) {
    message = message.substr(0, quoted);
  }
  const auto says = [message](std::string_view words) { return message.find(words) != std::string_view::npos; };
  std::string kind = "syntax error";
  if (after_value) {
    kind = "trailing characters";
  } else if (error.id == 406) {
    kind = "number out of range";
  } else if (says("unexpected end of input")) {
    return "unexpected end of the text";
  } else if (says("ill-formed UTF-8")) {
    kind = "invalid UTF-8";
  } else if (says("invalid string")) {
    kind = "invalid string";
  } else if (says("invalid number")) {
    kind = "invalid number";
  }
  return kind + " at byte " + std::to_string(position);
}

// Builds the value from the parser's events in one pass, checking depth and duplicate keys on
// the way. Members are appended to the ordered map directly: its own insert looks for the key
// first, which would make a large object cost the square of its size.
class StrictBuilder {
 public:
  // With a note key, a repeated key keeps its later value at the place of its first appearance
  // and the object lists the repeated names under the note key; without, it refuses the text.
  explicit StrictBuilder(std::optional<std::string_view> note_key = std::nullopt) : note_key_(note_key) {
    open_.reserve(kMaxJsonDepth);
  }

  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return place(Json(nullptr)); }
  bool boolean(bool value) { return place(Json(value)); }
  bool number_integer(number_integer_t value) { return place(Json(value)); }
  bool number_unsigned(number_unsigned_t value) { return place(Json(value)); }
  bool number_float(number_float_t value, const string_t&) { return place(Json(value)); }
  bool string(string_t& value) { return place(Json(std::move(value))); }
  bool binary(binary_t& value) { return place(Json(std::move(value))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& frame = open_.back();
    auto& members = static_cast<Members&>(frame.value->get_ref<Json::object_t&>());
    std::optional<std::size_t> earlier;
    if (!frame.keys) {
      for (std::size_t i = 0; i < members.size() && !earlier; ++i) {
        if (members[i].first == name) earlier = i;
      }
      if (!earlier && members.size() + 1 == kLinearScanLimit) {
        frame.keys = std::make_unique<KeyIndex>(members);
        for (std::size_t i = 0; i < members.size(); ++i) frame.keys->add(i);
      }
    }
    if (!earlier) {
      members.emplace_back(std::move(name), Json());
      if (frame.keys) earlier = frame.keys->add(members.size() - 1);
      if (!earlier) {
        member_ = &members.back().second;
        return true;
      }
      members.pop_back();
    }
    if (!note_key_) return refuse("duplicate key " + quoted_in_cause(members[*earlier].first));
    frame.repeated.push_back(members[*earlier].first);
    member_ = &members[*earlier].second;
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    return refuse(syntax_cause(error, position, whole_ && open_.empty()));
  }

  Json& result() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // Objects below this size are checked by scanning their members; larger ones keep an index.
  static constexpr std::size_t kLinearScanLimit = 16;

  struct Frame {
    explicit Frame(Json* opened) : value(opened) {}
    Json* value;
    std::unique_ptr<KeyIndex> keys;      // for a large object
    std::vector<std::string> repeated;  // names given again, when they are noted
  };

  // Puts a value where the parser is: the root, the next element of an array, or the value
  // of the key just read. Returns where it now lives.
  Json* put(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      whole_ = true;  // once its containers, if any, are closed
      return &root_;
    }
    Json& container = *open_.back().value;
    if (container.is_array()) {
      auto& elements = container.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  bool place(Json value) {
    put(std::move(value));
    return true;
  }

  bool open(Json::value_t type) {
    if (open_.size() >= kMaxJsonDepth) return refuse("nesting deeper than 128");
    // Pointers into a container stay valid while it is open: nothing is added to its parent
    // until it is closed.
    Json* value = put(Json(type));
    open_.emplace_back(value);
    return true;
  }

  bool close() {
    Frame& frame = open_.back();
    if (!frame.repeated.empty()) {
      Json names(std::move(frame.repeated));
      static_cast<Members&>(frame.value->get_ref<Json::object_t&>()).emplace_back(std::string(*note_key_), std::move(names));
    }
    open_.pop_back();
    return true;
  }

  bool refuse(std::string cause) {
    if (error_.empty()) error_ = std::move(cause);
    return false;
  }

  std::optional<std::string_view> note_key_;
  Json root_;
  bool whole_ = false;  // the root is placed
  std::vector<Frame> open_;
  Json* member_ = nullptr;
  std::string error_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

Result<Json> read_json(std::string_view text, std::optional<std::string_view> note_key) {
  // The library's reader ends the text at a NUL byte and skips a leading byte-order mark; only
  // space, tab, line feed and carriage return may stand around the value.
  if (text.find('\0') != std::string_view::npos) return fail("NUL byte in the text");
  if (text.starts_with(kByteOrderMark)) return fail("byte-order mark before the value");
  try {
    StrictBuilder builder(note_key);
    if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false)) {
      return fail(builder.error().empty() ? std::string("not one JSON value") : builder.error());
    }
    return std::move(builder.result());
  } catch (const Json::exception&) {
    return fail("not one JSON value");
  }
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) { return read_json(text, std::nullopt); }

Result<Json> parse_json_noting_repeats(std::string_view text, std::string_view note_key) {
  return read_json(text, note_key);
}

Result<std::string> dump_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    // The only failure of the writer: a text that is not UTF-8.
    return fail("a text that is not valid UTF-8");
  }
}

std::string quoted_in_cause(std::string_view text) {
  const std::string valid = replace_invalid_utf8(text);
  std::size_t characters = 0;
  for (std::size_t at = 0; at < valid.size(); ++at) {
    // Each character starts with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(valid[at]) & 0xC0) == 0x80) continue;
    if (characters++ == kMaxQuotedCharacters) return valid.substr(0, at) + "…";
  }
  return valid;
}

std::string json_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating point number";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "nothing";
  }
  return "nothing";
}

Result<Record> Record::open(const Json& value, const RecordShape& shape) {
  std::vector<const Json*> values(shape.fields.size(), nullptr);
  if (value.is_array()) {
    if (!shape.array_form) return fail("an array where an object is expected");
    if (value.size() != shape.fields.size()) {
      return fail("an array of " + std::to_string(value.size()) + " values where " +
                  std::to_string(shape.fields.size()) + " are expected");
    }
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = &value[i];
    return Record(&shape, std::move(values));
  }
  if (!value.is_object()) return fail(json_type_name(value) + " where an object is expected");
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i] == it.key()) {
        values[i] = &it.value();
        known = true;
        break;
      }
    }
    if (!known && shape.unknown == UnknownKeys::Reject) return fail("unknown key " + quoted_in_cause(it.key()));
  }
  return Record(&shape, std::move(values));
}

const Json* Record::find(std::string_view field) const {
  for (std::size_t i = 0; i < shape_->fields.size(); ++i) {
    if (shape_->fields[i] == field) return values_[i];
  }
  return nullptr;
}

bool Record::present_and_not_null(std::string_view field) const {
  const Json* value = find(field);
  return value != nullptr && !value->is_null();
}

Result<const Json*> Record::required(std::string_view field) const {
  const Json* value = find(field);
  if (value == nullptr) return fail("missing key " + std::string(field));
  return value;
}

namespace {
std::unexpected<std::string> wrong_type(std::string_view field, const Json& value,
                                        std::string_view expected) {
  return fail("invalid type for " + std::string(field) + ": " + json_type_name(value) +
              ", expected " + std::string(expected));
}
}  // namespace

Result<std::string> Record::text(std::string_view field) const {
  auto value = required(field);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return wrong_type(field, **value, "a string");
  return (*value)->get<std::string>();
}

Result<std::optional<std::string>> Record::optional_text(std::string_view field) const {
  const Json* value = find(field);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return wrong_type(field, *value, "a string or null");
  return std::optional<std::string>(value->get<std::string>());
}

Result<bool> Record::boolean(std::string_view field) const {
  auto value = required(field);
  if (!value) return fail(value.error());
  if (!(*value)->is_boolean()) return wrong_type(field, **value, "a boolean");
  return (*value)->get<bool>();
}

Result<std::uint64_t> Record::u64(std::string_view field) const {
  auto value = required(field);
  if (!value) return fail(value.error());
  if (!(*value)->is_number_unsigned()) return wrong_type(field, **value, "an unsigned integer");
  return (*value)->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> Record::optional_u64(std::string_view field) const {
  const Json* value = find(field);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  if (!value->is_number_unsigned()) return wrong_type(field, *value, "an unsigned integer or null");
  return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

Result<std::int64_t> Record::i64(std::string_view field) const {
  auto value = required(field);
  if (!value) return fail(value.error());
  if ((*value)->is_number_integer() && !(*value)->is_number_unsigned()) {
    return (*value)->get<std::int64_t>();
  }
  if ((*value)->is_number_unsigned() &&
      (*value)->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>((*value)->get<std::uint64_t>());
  }
  return wrong_type(field, **value, "an integer");
}

Result<double> Record::number(std::string_view field) const {
  auto value = required(field);
  if (!value) return fail(value.error());
  if (!(*value)->is_number()) return wrong_type(field, **value, "a number");
  return (*value)->get<double>();
}

Result<const Json*> Record::object(std::string_view field) const {
  auto value = required(field);
  if (!value) return fail(value.error());
  if (!(*value)->is_object()) return wrong_type(field, **value, "an object");
  return *value;
}

Result<const Json*> Record::array(std::string_view field) const {
  auto value = required(field);
  if (!value) return fail(value.error());
  if (!(*value)->is_array()) return wrong_type(field, **value, "an array");
  return *value;
}

Result<const Json*> Record::any(std::string_view field) const { return required(field); }

}  // namespace kadrel
