#pragma once
// Guide frames: the strict reader, the compact writer, the deep copy and the item checks.
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "app/guidance_state.hpp"

namespace kadrel::guidance {

// The seven kind names, in declared order.
std::string_view kind_name(GuideItemKind kind);

// Reads a `guidanceFrame` value: null gives no frame; anything that breaks the record fails
// with the reader's cause, which rejects the enclosing record too.
Result<std::optional<GuideFrame>> read_guide_frame(const Json& value);
Result<GuideItem> read_guide_item(const Json& value);

// The frame as a JSON object with its keys in declared order; absent item fields left out.
Json guide_frame_json(const GuideFrame& frame);
// The same, as compact text appended to `out`.
void write_guide_frame(const GuideFrame& frame, std::string& out);

GuideFrame clone_guide_frame(const GuideFrame& frame);

// True when every item passes: id of 1 to 128 bytes, coordinates finite in [0, 1], text of at
// most 500 characters, step from 1 to 99.
bool guide_items_valid(const std::vector<GuideItem>& items);

}  // namespace kadrel::guidance
