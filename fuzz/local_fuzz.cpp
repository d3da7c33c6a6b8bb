// What other local processes send: the sign-in redirect's request head on the loopback listener
// and the message of a second start. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/loopback.hpp"
#include "fuzz_support.hpp"
#include "platform/linux/single_instance.hpp"

namespace {

using kadrel::fuzz::require;

constexpr std::string_view kHost = "127.0.0.1:49152";
constexpr std::string_view kState = "q3L0cX1vWmM2bZ8t7Yy0A6s5Rk9n4Pj2";

bool code_shaped(std::string_view code) {
  if (code.size() != 43) return false;
  for (const char c : code) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

void redirect_head(std::string_view head) {
  using kadrel::auth::RedirectKind;
  const auto check = kadrel::auth::judge_redirect_head(head, kHost, kState);
  if (check.kind == RedirectKind::Code) {
    require(code_shaped(check.code), "a code taken is 43 characters of the code alphabet", check.code);
    // The request line is split at runs of Unicode white space, so the method need not open the
    // head; it must still be there, in capitals.
    require(head.find("GET") != std::string_view::npos, "only a GET gives a code");
  }
  if (head.size() > 4096) require(check.kind == RedirectKind::Invalid, "a head over the cap gives nothing");
}

void handover(std::string_view text) {
  namespace desktop = kadrel::platform::linux_desktop;
  const auto read = desktop::decode_handover(text);
  if (text.size() > desktop::kHandoverLimit) require(!read, "a message over 64 KiB is refused");
  if (!read) return;
  const std::string written = desktop::encode_handover(*read);
  const auto again = desktop::decode_handover(written);
  require(again.has_value(), "a hand-over written reads back", written);
  require(again->args == read->args && again->cwd == read->cwd, "a hand-over reads back unchanged", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = kadrel::fuzz::as_view(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    redirect_head(text);
  } else {
    handover(text);
  }
  return 0;
}
