// The rules of a reply's head and the reader of a reply's bytes (base/http_reply.hpp).
#include "base/http_reply.hpp"

#include <algorithm>
#include <charconv>

#include "base/http_parts.hpp"

namespace kadrel::http::detail {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";
// A chunk's size line: the size, its extensions and the line end.
constexpr std::size_t kChunkLineLimit = 4096;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<long> read_status_line(std::string_view line) {
  std::string_view rest;
  for (const std::string_view version : {"HTTP/1.1 ", "HTTP/1.0 ", "HTTP/2 ", "HTTP/3 "}) {
    if (line.starts_with(version)) {
      rest = line.substr(version.size());
      break;
    }
  }
  if (rest.size() < 3 || !std::ranges::all_of(rest.substr(0, 3), is_digit)) return std::nullopt;
  if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
  constexpr std::string_view kBreaks("\r\n\0", 3);
  if (rest.find_first_of(kBreaks) != std::string_view::npos) return std::nullopt;
  const long status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  if (status < 100 || status > 599) return std::nullopt;
  return status;
}

std::optional<ReplyHead> check_reply_head(std::string_view head) {
  if (head.size() > kHeadLimit || !head.ends_with(kHeadEnd)) return std::nullopt;
  constexpr std::string_view kOwnBreaks("\r\n\0", 3);
  ReplyHead reply;
  bool status_line = true;
  std::string_view lines = head.substr(0, head.size() - kLineEnd.size());
  std::vector<std::string_view> codings;
  bool has_length = false;
  while (!lines.empty()) {
    const auto end = lines.find(kLineEnd);
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + kLineEnd.size());
    if (line.find_first_of(kOwnBreaks) != std::string_view::npos) return std::nullopt;
    if (status_line) {
      const auto status = read_status_line(line);
      if (!status || *status == 101) return std::nullopt;
      reply.status = *status;
      status_line = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (!std::ranges::all_of(name, is_token_char)) return std::nullopt;
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      const auto length = decimal(value);
      if (!length || (has_length && reply.content_length != length)) return std::nullopt;
      reply.content_length = length;
      has_length = true;
    } else if (iequals(name, "transfer-encoding")) {
      std::string_view list = value;
      for (;;) {
        const auto comma = list.find(',');
        codings.push_back(trim_ows(list.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    reply.headers.push_back({std::string(name), std::string(value), false});
  }
  if (status_line) return std::nullopt;
  if (!codings.empty()) {
    if (codings.size() != 1 || !iequals(codings.front(), "chunked") || has_length) return std::nullopt;
    reply.chunked = true;
  }
  return reply;
}

long ReplyReader::status_so_far() const {
  if (head_) return 0;
  const auto end = pending_.find(kLineEnd);
  if (end == std::string::npos) return 0;
  return read_status_line(std::string_view(pending_).substr(0, end)).value_or(0);
}

ReplyReader::Step ReplyReader::take(std::span<const std::uint8_t> bytes, const BodySink& body) {
  if (!bytes.empty()) started_ = true;
  while (step_ == Step::More && !bytes.empty()) {
    step_ = head_ ? take_body(bytes, body) : take_head(bytes);
  }
  return step_;
}

ReplyReader::Step ReplyReader::end() {
  if (step_ == Step::More && head_ && framing_ == Framing::Close) step_ = Step::Done;
  return step_;
}

ReplyReader::Step ReplyReader::take_head(std::span<const std::uint8_t>& bytes) {
  // Looks for the empty line from a little before the new bytes, where it may have begun.
  const std::size_t from = pending_.size() >= kHeadEnd.size() - 1 ? pending_.size() - (kHeadEnd.size() - 1) : 0;
  const std::size_t room = kHeadLimit + 1 - std::min(pending_.size(), kHeadLimit + 1);
  const std::size_t taken = std::min(bytes.size(), room);
  pending_.append(text_of(bytes.first(taken)));
  const auto end = pending_.find(kHeadEnd, from);
  if (end == std::string::npos) {
    bytes = bytes.subspan(taken);
    return pending_.size() > kHeadLimit ? Step::Invalid : Step::More;
  }
  // What follows the empty line is the body's, or the next head's.
  const std::size_t head_size = end + kHeadEnd.size();
  const std::size_t past = pending_.size() - head_size;
  bytes = bytes.subspan(taken - past);
  auto head = check_reply_head(std::string_view(pending_).substr(0, head_size));
  pending_.clear();
  if (!head) return Step::Invalid;
  if (head->status < 200) return Step::More;  // an interim reply: the final one follows
  head_ = std::move(head);
  fields_ = head_size;
  const long status = head_->status;
  if (asked_ == Asked::Head || status == 204 || status == 304 ||
      (asked_ == Asked::Connect && status >= 200 && status < 300)) {
    framing_ = Framing::None;
    return Step::Done;
  }
  if (head_->chunked) {
    framing_ = Framing::Chunked;
  } else if (head_->content_length) {
    framing_ = Framing::Length;
    left_ = *head_->content_length;
    if (left_ == 0) return Step::Done;
  } else {
    framing_ = Framing::Close;
  }
  return Step::More;
}

ReplyReader::Step ReplyReader::take_body(std::span<const std::uint8_t>& bytes, const BodySink& body) {
  if (framing_ == Framing::Chunked) return take_chunks(bytes, body);
  std::span<const std::uint8_t> piece = bytes;
  if (framing_ == Framing::Length && piece.size() > left_) piece = piece.first(static_cast<std::size_t>(left_));
  bytes = bytes.subspan(piece.size());
  if (!piece.empty() && !body(piece)) return Step::Stopped;
  if (framing_ == Framing::Length) {
    left_ -= piece.size();
    if (left_ == 0) return Step::Done;
  }
  return Step::More;
}

bool ReplyReader::take_line(std::span<const std::uint8_t>& bytes, std::size_t limit, bool& too_long) {
  while (!bytes.empty()) {
    const char c = static_cast<char>(bytes.front());
    bytes = bytes.subspan(1);
    line_.push_back(c);
    if (line_.ends_with(kLineEnd)) return true;
    if (line_.size() >= limit) {
      too_long = true;
      return false;
    }
  }
  return false;
}

ReplyReader::Step ReplyReader::take_chunks(std::span<const std::uint8_t>& bytes, const BodySink& body) {
  constexpr std::string_view kOwnBreaks("\r\n\0", 3);
  while (!bytes.empty()) {
    bool too_long = false;
    switch (chunk_) {
      case Chunk::Size: {
        if (!take_line(bytes, kChunkLineLimit, too_long)) return too_long ? Step::Invalid : Step::More;
        std::string_view line = std::string_view(line_).substr(0, line_.size() - kLineEnd.size());
        if (line.find_first_of(kOwnBreaks) != std::string_view::npos) return Step::Invalid;
        // The size in hexadecimal digits, then its extensions, which are not read.
        const auto digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
        if (digits == 0 || digits > 16) return Step::Invalid;
        const std::string_view rest = trim_ows(line.substr(digits));
        if (!rest.empty() && rest.front() != ';') return Step::Invalid;
        std::uint64_t size = 0;
        std::from_chars(line.data(), line.data() + digits, size, 16);
        line_.clear();
        left_ = size;
        chunk_ = size == 0 ? Chunk::Trailers : Chunk::Data;
        break;
      }
      case Chunk::Data: {
        const auto piece = bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size())));
        bytes = bytes.subspan(piece.size());
        left_ -= piece.size();
        if (!body(piece)) return Step::Stopped;
        if (left_ == 0) chunk_ = Chunk::DataEnd;
        break;
      }
      case Chunk::DataEnd:
        // Exactly the line end, nothing before it.
        line_.push_back(static_cast<char>(bytes.front()));
        bytes = bytes.subspan(1);
        if (!kLineEnd.starts_with(line_)) return Step::Invalid;
        if (line_ == kLineEnd) {
          line_.clear();
          chunk_ = Chunk::Size;
        }
        break;
      case Chunk::Trailers: {
        // Trailer lines, which are not read, up to the empty line; the head's cap counts them
        // with the head. A line is taken up to the room left, and the empty line whatever it is.
        const std::size_t room = kHeadLimit - std::min(fields_, kHeadLimit);
        const bool whole = take_line(bytes, room + kLineEnd.size(), too_long);
        if (too_long) return Step::Invalid;
        if (!whole) return Step::More;
        if (line_ == kLineEnd) {
          line_.clear();
          return Step::Done;
        }
        fields_ += line_.size();
        if (fields_ > kHeadLimit) return Step::Invalid;
        const std::string_view line = std::string_view(line_).substr(0, line_.size() - kLineEnd.size());
        if (line.find_first_of(kOwnBreaks) != std::string_view::npos) return Step::Invalid;
        line_.clear();
        break;
      }
    }
  }
  return Step::More;
}

}  // namespace kadrel::http::detail
