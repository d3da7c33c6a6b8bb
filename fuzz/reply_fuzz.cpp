// A reply's bytes as a server sends them: the head's rules and the reader of the body. The head's
// verdict is decided again here from its rules; the body a reader gives is the same whatever
// pieces the bytes arrive in, and is the bytes its framing names, decoded again here from its
// length or its chunks; a chunked body whose trailers take the head past its cap is refused.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_reply.hpp"
#include "fuzz_support.hpp"

namespace {

using kadrel::http::detail::check_reply_head;
using kadrel::http::detail::kHeadLimit;
using kadrel::http::detail::ReplyReader;

bool lower_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

std::string_view blanks_off(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct ModelHead {
  long status = 0;
  std::optional<std::uint64_t> length;
  bool chunked = false;
};

// The head's rules, once more: status line, token names, one length of digits, chunked alone.
std::optional<ModelHead> model_head(std::string_view head) {
  if (head.size() > kHeadLimit || head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return std::nullopt;
  std::vector<std::string_view> lines;
  std::string_view rest = head.substr(0, head.size() - 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }
  for (const auto line : lines) {
    for (const char c : line) {
      if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    }
  }
  ModelHead model;
  const std::string_view status = lines.front();
  std::size_t after = 0;
  for (const std::string_view version : {"HTTP/1.0 ", "HTTP/1.1 ", "HTTP/2 ", "HTTP/3 "}) {
    if (status.substr(0, version.size()) == version) after = version.size();
  }
  if (after == 0 || status.size() < after + 3) return std::nullopt;
  for (std::size_t i = after; i < after + 3; ++i) {
    if (status[i] < '0' || status[i] > '9') return std::nullopt;
  }
  if (status.size() > after + 3 && status[after + 3] != ' ') return std::nullopt;
  model.status = std::stol(std::string(status.substr(after, 3)));
  if (model.status < 100 || model.status > 599 || model.status == 101) return std::nullopt;
  int codings = 0;
  bool only_chunked = true;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const auto name = lines[i].substr(0, colon);
    for (const char c : name) {
      const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
      if (!token) return std::nullopt;
    }
    const auto value = blanks_off(lines[i].substr(colon + 1));
    if (lower_equals(name, "content-length")) {
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      // Any number of leading zeros; the value itself within 64 bits.
      std::uint64_t length = 0;
      for (const char c : value) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
        length = length * 10 + digit;
      }
      if (model.length && *model.length != length) return std::nullopt;
      model.length = length;
    } else if (lower_equals(name, "transfer-encoding")) {
      std::size_t from = 0;
      for (;;) {
        const auto comma = value.find(',', from);
        const auto coding = blanks_off(value.substr(from, comma == std::string_view::npos ? comma : comma - from));
        ++codings;
        only_chunked = only_chunked && lower_equals(coding, "chunked");
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
    }
  }
  if (codings > 0) {
    if (codings != 1 || !only_chunked || model.length) return std::nullopt;
    model.chunked = true;
  }
  return model;
}

struct Reading {
  ReplyReader::Step step;
  std::string body;
  long status = 0;
};

Reading read(std::string_view reply, std::size_t seed) {
  ReplyReader reader;
  Reading reading{ReplyReader::Step::More, {}, 0};
  const auto body = [&](std::span<const std::uint8_t> piece) {
    reading.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  std::size_t at = 0;
  while (at < reply.size() && reading.step == ReplyReader::Step::More) {
    // Pieces of 1 to 64 bytes, or all of it at once when the seed is 0.
    seed = seed * 1103515245 + 12345;
    const std::size_t piece = seed == 12345 ? reply.size() : 1 + (seed >> 16) % 64;
    const auto part = reply.substr(at, piece);
    reading.step = reader.take({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}, body);
    at += part.size();
  }
  reading.step = reader.end();
  if (reader.head()) reading.status = reader.head()->status;
  return reading;
}

// A chunked body decoded from all its bytes: the data and the bytes after its last chunk's line
// (its trailers), or nothing when its chunks are not whole and sound.
struct ModelChunks {
  std::string body;
  std::string_view trailers;
};
std::optional<ModelChunks> model_chunks(std::string_view bytes) {
  std::string body;
  for (;;) {
    const auto end = bytes.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = bytes.substr(0, end);
    std::size_t digits = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == 0 || digits > 16) return std::nullopt;
    const auto size = std::stoull(std::string(line.substr(0, digits)), nullptr, 16);
    bytes.remove_prefix(end + 2);
    if (size == 0) return ModelChunks{body, bytes};
    if (bytes.size() < size + 2 || bytes.substr(size, 2) != "\r\n") return std::nullopt;
    body.append(bytes.substr(0, size));
    bytes.remove_prefix(size + 2);
  }
}

// The trailers of a chunked body after a head of `head_size` bytes: whole and within the head's
// cap (the head and the trailer lines, not the empty line that ends them), past that cap, or
// anything else (cut, or a line that breaks the rules).
enum class Trailers { Whole, PastCap, Other };
Trailers model_trailers(std::string_view bytes, std::size_t head_size) {
  std::size_t fields = head_size;
  for (;;) {
    const auto end = bytes.find("\r\n");
    const auto line = bytes.substr(0, end);
    if (end == 0) return Trailers::Whole;
    // A line, whole or not, that does not fit in the room left.
    if (fields + (end == std::string_view::npos ? bytes.size() : end + 2) > kHeadLimit) {
      return end == std::string_view::npos && fields + bytes.size() <= kHeadLimit + 1 ? Trailers::Other
                                                                                     : Trailers::PastCap;
    }
    if (end == std::string_view::npos) return Trailers::Other;
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return Trailers::Other;
    fields += end + 2;
    bytes.remove_prefix(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kadrel::fuzz::require;
  const auto reply = kadrel::fuzz::as_view(data, size);

  // The head's verdict, and what it reads of the status and the framing.
  const auto head_end = reply.find("\r\n\r\n");
  const auto head = head_end == std::string_view::npos ? reply : reply.substr(0, head_end + 4);
  const auto checked = check_reply_head(head);
  const auto model = model_head(head);
  require(checked.has_value() == model.has_value(), "the head's verdict is its rules'", head.substr(0, 200));
  if (checked) {
    require(checked->status == model->status, "the status is the status line's");
    require(checked->content_length == model->length, "the length is the Content-Length's");
    require(checked->chunked == model->chunked, "chunked is the coding's");
  }

  // The reader's outcome does not depend on the pieces the bytes come in.
  const Reading whole = read(reply, 0);
  const Reading pieces = read(reply, size);
  require(whole.step == pieces.step, "the step is the same in any pieces");
  require(whole.body == pieces.body, "the body is the same in any pieces");
  require(whole.status == pieces.status, "the head is the same in any pieces");
  require(whole.body.size() <= size, "the body is no longer than the bytes");

  // A final first head: the body is what its framing names.
  if (checked && checked->status >= 200 && whole.step == ReplyReader::Step::Done) {
    const auto rest = reply.substr(head.size());
    const long status = checked->status;
    if (status == 204 || status == 304) {
      require(whole.body.empty(), "no body for 204 and 304");
    } else if (checked->chunked) {
      const auto decoded = model_chunks(rest);
      require(decoded.has_value() && decoded->body == whole.body, "the body is its chunks' data");
      require(model_trailers(decoded->trailers, head.size()) == Trailers::Whole, "the trailers fit with the head");
    } else if (checked->content_length) {
      require(whole.body == rest.substr(0, *checked->content_length), "the body is the length's bytes");
    } else {
      require(whole.body == rest, "the body is the bytes up to the connection's end");
    }
  }
  // Chunks whole, then trailers that take the head past its cap: the body is refused.
  if (checked && checked->status >= 200 && checked->chunked && checked->status != 204 && checked->status != 304) {
    const auto decoded = model_chunks(reply.substr(head.size()));
    if (decoded && model_trailers(decoded->trailers, head.size()) == Trailers::PastCap) {
      require(whole.step == ReplyReader::Step::Invalid, "trailers past the head's cap refuse the body");
    }
  }
  return 0;
}
