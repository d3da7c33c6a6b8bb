#include "base/json.hpp"

#include <set>
#include <stdexcept>

namespace kadrel {
namespace {

struct StrictnessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  // One set of keys per open container; arrays push an empty set that is never used.
  std::vector<std::set<std::string>> keys;
  auto check = [&keys](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        if (keys.size() >= kMaxJsonDepth) throw StrictnessError("nesting deeper than 128");
        keys.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
          throw StrictnessError("duplicate key " + parsed.get<std::string>());
        }
        break;
      case Json::parse_event_t::value:
        break;
    }
    (void)depth;
    return true;
  };
  try {
    Json value = Json::parse(text.begin(), text.end(), check, true, false);
    return value;
  } catch (const StrictnessError& error) {
    return fail(error.what());
  } catch (const Json::exception& error) {
    return fail(error.what());
  }
}

Result<std::string> dump_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception& error) {
    return fail(error.what());
  }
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
    if (!known && shape.unknown == UnknownKeys::Reject) return fail("unknown key " + it.key());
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
