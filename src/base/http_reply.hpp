#pragma once
// The rules a reply must meet before anything of it is read, the same on every system, and a
// reader of a reply from its bytes as they arrive (for the system whose client reads the bytes
// itself; the other hands its heads to check_reply_head).
//
// A head is its status line, its header lines and its empty line, each ended by CRLF, at most
// kHeadLimit bytes in all. It is refused ("invalid reply") when:
// - the status line is not "HTTP/1.0", "HTTP/1.1", "HTTP/2" or "HTTP/3", a space, a status of
//   three digits from 100 to 599, then nothing or a space and a reason;
// - a line holds a CR, LF or NUL of its own, or a header line is not a name of token characters,
//   a colon and a value;
// - its Content-Length headers are not all the same number of decimal digits;
// - it has a Transfer-Encoding other than "chunked" alone, or both that and a Content-Length;
// - it asks to switch protocols (101), which no request of the program asks for.
// Interim replies (1xx) are skipped: the reply is the first final one after them; a head starts
// only where the connection's bytes start or an interim head ended, so a status line inside a
// head is a header line that breaks the rules. A head whose connection ends before its empty line
// is cut, not read. The trailers of a chunked body are not read, but count with the final head
// against its cap: the head and its trailer lines (the empty line that ends them aside) are at
// most kHeadLimit bytes, or the body is refused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"

namespace kadrel::http::detail {

inline constexpr std::size_t kHeadLimit = 65'536;

struct ReplyHead {
  long status = 0;
  std::vector<Header> headers;  // in order, names and values without the blanks around them
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

// The status of a status line (without its line end), or nothing when it is not one.
std::optional<long> read_status_line(std::string_view line);

// A whole head as received, from its status line to its empty line, or nothing when it breaks
// one of the rules above.
std::optional<ReplyHead> check_reply_head(std::string_view head);

// Reads one reply from the bytes of its connection: interim heads skipped, the final head
// checked, then its body as its head frames it (its length, its chunks, or the connection's
// end), decoded from its chunks.
class ReplyReader {
 public:
  // What the reply answers: a HEAD request's reply has no body, nor has a proxy's 2xx to CONNECT.
  enum class Asked { Other, Head, Connect };
  explicit ReplyReader(Asked asked = Asked::Other) : asked_(asked) {}

  enum class Step {
    More,     // more bytes are needed
    Done,     // the reply is whole; any bytes after it are not the reply's
    Invalid,  // the reply breaks a rule: nothing more of it is read
    Stopped,  // the body's receiver stopped it
  };
  // Receives each piece of the body, decoded; false stops the reply.
  using BodySink = std::function<bool(std::span<const std::uint8_t>)>;

  // The reply's next bytes as received.
  Step take(std::span<const std::uint8_t> bytes, const BodySink& body);
  // The connection ended cleanly after everything taken so far: Done when that ends the reply
  // (a body framed by the connection's end), else the step it was at.
  Step end();

  // The final head, once it has arrived whole.
  const std::optional<ReplyHead>& head() const { return head_; }
  // The status line of a final head not yet whole, when that line has arrived; 0 otherwise.
  long status_so_far() const;
  // Whether any byte of the reply was taken.
  bool started() const { return started_; }
  // Whether the reply's body is framed by the connection's end alone.
  bool ends_with_connection() const { return framing_ == Framing::Close; }

 private:
  enum class Framing { None, Length, Chunked, Close };
  enum class Chunk { Size, Data, DataEnd, Trailers };

  Step take_head(std::span<const std::uint8_t>& bytes);
  Step take_body(std::span<const std::uint8_t>& bytes, const BodySink& body);
  Step take_chunks(std::span<const std::uint8_t>& bytes, const BodySink& body);
  // Takes bytes of a line into `line_` until its CRLF; true once it is whole.
  bool take_line(std::span<const std::uint8_t>& bytes, std::size_t limit, bool& too_long);

  Asked asked_;
  Step step_ = Step::More;
  bool started_ = false;
  std::string pending_;  // the head being read
  std::optional<ReplyHead> head_;
  Framing framing_ = Framing::None;
  std::uint64_t left_ = 0;  // of the body's length, or of the current chunk
  Chunk chunk_ = Chunk::Size;
  std::string line_;            // a chunk's size line, its line end, or a trailer line
  std::size_t fields_ = 0;      // bytes of the final head and its trailers so far
};

}  // namespace kadrel::http::detail
