// What other local processes send: the sign-in redirect's request head on the loopback listener
// and the message of a second start with the arguments it hands over. The first byte picks the
// reader.
//
// The head is judged a second time by a model written from the listener's rules (size, request
// line, one Host line, the target, the query's keys, the state, the code), and both verdicts
// must agree: a code is taken only from a GET with the right Host and the state issued, and it
// is the code of the query.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/core.hpp"
#include "auth/loopback.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"
#include "platform/linux/single_instance.hpp"

namespace {

using kadrel::auth::RedirectKind;
using kadrel::fuzz::require;

constexpr std::string_view kHost = "127.0.0.1:49152";
constexpr std::string_view kState = "q3L0cX1vWmM2bZ8t7Yy0A6s5Rk9n4Pj2";

// ---- The model of the listener's rules -------------------------------------------------------

// Length of the character of the Unicode White_Space property at `at`, 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t at) {
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F",
      "\u205F", "\u3000"};
  for (auto space : kSpaces) {
    if (text.substr(at).starts_with(space)) return space.size();
  }
  return 0;
}

std::string_view trimmed(std::string_view text) {
  for (std::size_t n; !text.empty() && (n = space_at(text, 0)) > 0;) text.remove_prefix(n);
  for (bool cut = true; cut && !text.empty();) {
    cut = false;
    for (std::size_t n = 1; n <= std::min<std::size_t>(3, text.size()); ++n) {
      if (space_at(text, text.size() - n) == n) {
        text.remove_suffix(n);
        cut = true;
        break;
      }
    }
  }
  return text;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t n = space_at(line, i);
    if (n > 0) {
      if (in_word) out.push_back(line.substr(start, i - start));
      in_word = false;
      i += n;
    } else {
      if (!in_word) start = i;
      in_word = true;
      ++i;
    }
  }
  if (in_word) out.push_back(line.substr(start));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// application/x-www-form-urlencoded decoding of one name or value: "+" is a space, "%" and two
// hex digits a byte, any other "%" itself.
std::string form_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool code_shaped(std::string_view code) {
  return code.size() == 43 && std::all_of(code.begin(), code.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
         });
}

struct Verdict {
  RedirectKind kind = RedirectKind::Invalid;
  std::string code;
};

Verdict judge_target(std::string_view target, std::string_view host) {
  if (host != kHost) return {};
  if (target.size() > 1024 || !target.starts_with("/tuvik-auth?")) return {};
  // The URL is "http://" and the expected host followed by the target: its path is the one the
  // target begins with, C0 controls and spaces at its end are no part of it, a "#" begins a
  // fragment, and the query's characters that the parser escapes decode back to themselves.
  while (!target.empty() && static_cast<unsigned char>(target.back()) <= 0x20) target.remove_suffix(1);
  if (target.find('#') != std::string_view::npos) return {};
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string_view query = target.substr(target.find('?') + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      pairs.emplace_back(form_decoded(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decoded(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  std::optional<std::string> state, error, code;
  for (const auto& [key, value] : pairs) {
    std::optional<std::string>* slot = key == "state" ? &state : key == "error" ? &error : key == "code" ? &code : nullptr;
    if (slot == nullptr || slot->has_value()) return {};
    *slot = value;
  }
  if (state != kState) return {RedirectKind::BadState, {}};
  if (error == "access_denied" && !code) return {RedirectKind::RefusedByUser, {}};
  if (code && !error && code_shaped(*code)) return {RedirectKind::Code, *code};
  return {};
}

Verdict judge_head(std::string_view bytes) {
  if (bytes.size() < 4 || bytes.size() > 4096 || bytes.find("\r\n\r\n") == std::string_view::npos) return {};
  const std::string text = kadrel::url::utf8_replace_invalid(bytes);
  std::vector<std::string_view> lines;
  for (std::string_view rest(text);;) {
    const auto end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  const auto request = words(lines.front());
  if (request.size() < 3 || request[0] != "GET" || (request[2] != "HTTP/1.1" && request[2] != "HTTP/1.0")) return {};
  std::vector<std::string_view> hosts;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon != 4) continue;
    std::string name(lines[i].substr(0, 4));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "host") hosts.push_back(trimmed(lines[i].substr(5)));
  }
  if (hosts.size() != 1) return {};
  return judge_target(request[1], hosts.front());
}

void redirect_head(std::string_view head) {
  const auto check = kadrel::auth::judge_redirect_head(head, kHost, kState);
  const Verdict model = judge_head(head);
  const auto kind_name = [](RedirectKind kind) {
    switch (kind) {
      case RedirectKind::Code: return "code";
      case RedirectKind::RefusedByUser: return "refused by the user";
      case RedirectKind::BadState: return "bad state";
      case RedirectKind::Invalid: break;
    }
    return "invalid";
  };
  require(check.kind == model.kind, "the listener's verdict is the one its rules give",
          std::string(kind_name(check.kind)) + " where the rules give " + kind_name(model.kind));
  if (check.kind == RedirectKind::Code) {
    require(check.code == model.code, "the code taken is the query's code", check.code);
    require(code_shaped(check.code), "a code taken is 43 characters of the code alphabet", check.code);
  }
}

// ---- A second start ------------------------------------------------------------------------

void handover(std::string_view text) {
  namespace desktop = kadrel::platform::linux_desktop;
  const auto read = desktop::decode_handover(text);
  if (text.size() > desktop::kHandoverLimit) require(!read, "a message over 64 KiB is refused");
  if (!read) return;
  const std::string written = desktop::encode_handover(*read);
  const auto again = desktop::decode_handover(written);
  require(again.has_value(), "a hand-over written reads back", written);
  require(again->args == read->args && again->cwd == read->cwd, "a hand-over reads back unchanged", written);
  // The running instance ignores a second start that carries the switch as one whole argument,
  // wherever it stands, and only then.
  const bool background = std::find(read->args.begin(), read->args.end(), "--background") != read->args.end();
  require(kadrel::started_in_background(read->args) == background,
          "a second start counts as a launch at login exactly when one argument is \"--background\"");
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
