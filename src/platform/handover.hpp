#pragma once
// The message a second start hands to the running instance: its arguments and working folder as
// one compact JSON object of at most 64 KiB, the same on every system.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/facilities.hpp"

namespace kadrel::platform {

inline constexpr std::size_t kHandoverLimit = 64 * 1024;

std::string encode_handover(const SingleInstance::Handover& handover);
// Nothing when the text is longer than the limit or not exactly {args: [text...], cwd: text}.
std::optional<SingleInstance::Handover> decode_handover(std::string_view text);

}  // namespace kadrel::platform
