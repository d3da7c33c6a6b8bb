#pragma once
// Every operation answers a value or one French sentence.
#include <expected>
#include <string>
#include <string_view>

namespace kadrel {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

// A refusal carrying one sentence, verbatim.
inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

// A refusal whose sentence is followed by " : " and the cause.
inline std::unexpected<std::string> fail(std::string_view sentence, std::string_view cause) {
  std::string text;
  text.reserve(sentence.size() + 3 + cause.size());
  text.append(sentence).append(" : ").append(cause);
  return std::unexpected<std::string>(std::move(text));
}

inline Status ok() { return {}; }

}  // namespace kadrel
