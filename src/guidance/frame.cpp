#include "guidance/frame.hpp"

#include <array>
#include <cmath>

namespace kadrel::guidance {
namespace {

constexpr std::array<std::string_view, 7> kKindNames{"POINTER", "HALO",         "ARROW",  "RECTANGLE",
                                                     "VISUAL_CLICK", "MESSAGE", "STEP"};

const RecordShape kFrameShape{
    {"sessionId", "grantId", "monitorId", "mode", "consentRecorded", "sequence", "expiresAtMs", "items"}};
const RecordShape kItemShape{{"id", "kind", "x", "y", "endX", "endY", "text", "step"}};

std::string in(std::string_view where, const std::string& cause) {
  return std::string(where) + ": " + cause;
}

Result<GuideItemKind> kind_from_name(const std::string& text) {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (text.size() == kKindNames[i].size() && text == kKindNames[i]) {
      return static_cast<GuideItemKind>(i);
    }
  }
  return fail("unknown variant `" + quoted_in_cause(text) +
              "`, expected one of `POINTER`, `HALO`, `ARROW`, `RECTANGLE`, `VISUAL_CLICK`, "
              "`MESSAGE`, `STEP`");
}

Result<GuideItemKind> read_kind(const Json& value) {
  if (value.is_string()) return kind_from_name(value.get_ref<const std::string&>());
  // The one-entry object form {"NAME": null} names the kind too.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return kind_from_name(value.begin().key());
  }
  return fail("invalid type for kind: " + json_type_name(value) + ", expected a string");
}

Result<std::optional<double>> optional_number(const Record& record, std::string_view field) {
  const Json* value = record.find(field);
  if (value == nullptr || value->is_null()) return std::optional<double>();
  if (!value->is_number()) {
    return fail("invalid type for " + std::string(field) + ": " + json_type_name(*value) +
                ", expected a number or null");
  }
  return std::optional<double>(value->get<double>());
}

}  // namespace

std::string_view kind_name(GuideItemKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

Result<GuideItem> read_guide_item(const Json& value) {
  auto record = Record::open(value, kItemShape);
  if (!record) return fail(in("GuideItem", record.error()));
  GuideItem item;
  auto id = record->text("id");
  if (!id) return fail(in("GuideItem", id.error()));
  item.id = std::move(*id);
  auto kind_value = record->any("kind");
  if (!kind_value || (*kind_value)->is_null()) return fail(in("GuideItem", "missing key kind"));
  auto kind = read_kind(**kind_value);
  if (!kind) return fail(in("GuideItem", kind.error()));
  item.kind = *kind;
  auto x = record->number("x");
  if (!x) return fail(in("GuideItem", x.error()));
  auto y = record->number("y");
  if (!y) return fail(in("GuideItem", y.error()));
  item.x = *x;
  item.y = *y;
  auto end_x = optional_number(*record, "endX");
  if (!end_x) return fail(in("GuideItem", end_x.error()));
  auto end_y = optional_number(*record, "endY");
  if (!end_y) return fail(in("GuideItem", end_y.error()));
  item.endX = *end_x;
  item.endY = *end_y;
  auto text = record->optional_text("text");
  if (!text) return fail(in("GuideItem", text.error()));
  item.text = std::move(*text);
  auto step = record->optional_u64("step");
  if (!step) return fail(in("GuideItem", step.error()));
  if (*step) {
    if (**step > 255) return fail(in("GuideItem", "step out of range for u8"));
    item.step = static_cast<std::uint8_t>(**step);
  }
  return item;
}

Result<std::optional<GuideFrame>> read_guide_frame(const Json& value) {
  if (value.is_null()) return std::optional<GuideFrame>();
  auto record = Record::open(value, kFrameShape);
  if (!record) return fail(in("GuideFrame", record.error()));
  // Missing keys are reported in declared order, before any type is looked at.
  for (auto field : kFrameShape.fields) {
    if (record->find(field) == nullptr) return fail(in("GuideFrame", "missing key " + std::string(field)));
  }
  GuideFrame frame;
  for (auto [field, target] : {std::pair<std::string_view, std::string*>{"sessionId", &frame.sessionId},
                               {"grantId", &frame.grantId},
                               {"monitorId", &frame.monitorId},
                               {"mode", &frame.mode}}) {
    auto text = record->text(field);
    if (!text) return fail(in("GuideFrame", text.error()));
    *target = std::move(*text);
  }
  auto consent = record->boolean("consentRecorded");
  if (!consent) return fail(in("GuideFrame", consent.error()));
  frame.consentRecorded = *consent;
  auto sequence = record->u64("sequence");
  if (!sequence) return fail(in("GuideFrame", sequence.error()));
  frame.sequence = *sequence;
  auto expires = record->u64("expiresAtMs");
  if (!expires) return fail(in("GuideFrame", expires.error()));
  frame.expiresAtMs = *expires;
  auto items = record->array("items");
  if (!items) return fail(in("GuideFrame", items.error()));
  frame.items.reserve((*items)->size());
  for (const Json& element : **items) {
    auto item = read_guide_item(element);
    if (!item) return fail(item.error());
    frame.items.push_back(std::move(*item));
  }
  return std::optional<GuideFrame>(std::move(frame));
}

Json guide_frame_json(const GuideFrame& frame) {
  Json out = Json::object();
  out["sessionId"] = frame.sessionId;
  out["grantId"] = frame.grantId;
  out["monitorId"] = frame.monitorId;
  out["mode"] = frame.mode;
  out["consentRecorded"] = frame.consentRecorded;
  out["sequence"] = frame.sequence;
  out["expiresAtMs"] = frame.expiresAtMs;
  Json items = Json::array();
  for (const auto& item : frame.items) {
    Json entry = Json::object();
    entry["id"] = item.id;
    entry["kind"] = std::string(kind_name(item.kind));
    entry["x"] = item.x;
    entry["y"] = item.y;
    if (item.endX) entry["endX"] = *item.endX;
    if (item.endY) entry["endY"] = *item.endY;
    if (item.text) entry["text"] = *item.text;
    if (item.step) entry["step"] = static_cast<unsigned>(*item.step);
    items.push_back(std::move(entry));
  }
  out["items"] = std::move(items);
  return out;
}

void write_guide_frame(const GuideFrame& frame, std::string& out) {
  // Texts came through the strict reader, so they are valid UTF-8; replace anything else.
  out += guide_frame_json(frame).dump(-1, ' ', false, Json::error_handler_t::replace);
}

GuideFrame clone_guide_frame(const GuideFrame& frame) { return frame; }

bool guide_items_valid(const std::vector<GuideItem>& items) {
  auto unit = [](double value) { return std::isfinite(value) && value >= 0.0 && value <= 1.0; };
  for (const auto& item : items) {
    if (item.id.empty() || item.id.size() > 128) return false;
    if (!unit(item.x) || !unit(item.y) || !unit(item.endX.value_or(item.x)) ||
        !unit(item.endY.value_or(item.y))) {
      return false;
    }
    if (item.text) {
      std::size_t characters = 0;
      for (unsigned char byte : *item.text) {
        if ((byte & 0xC0) != 0x80) ++characters;
      }
      if (characters > 500) return false;
    }
    if (item.step && (*item.step < 1 || *item.step > 99)) return false;
  }
  return true;
}

}  // namespace kadrel::guidance
