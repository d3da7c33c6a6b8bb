#pragma once
// One HTTPS exchange on WinHTTP (Windows), the transfers under both the HTTP client
// (http_winhttp.cpp) and the release channel's download: the request goes out, the reply's head
// and then each piece of its body are handed over as they arrive, redirects are never followed.
//
// - Only https is spoken; the URL is read by the program's own parser (base/url.hpp).
// - Trust is the system's roots. With a CA file (test builds), the chain the server presents
//   must also end in that CA, or the exchange fails with "certificate not issued by the
//   configured authority". WinHTTP cannot be stopped between its handshake and its first write
//   (measured under Wine: closing the request there still sent it), so the check runs when the
//   request goes out, and a mismatch ends the exchange before any reply is read.
// - The connection (TCP and the TLS handshake) is made within `connect`; a transfer that waits
//   longer than `stall` for its next byte either way is abandoned; past `deadline` the exchange
//   fails whatever it reached. A cancellation ends the wait at once; the request's handles are
//   closed, which closes the connection (under Wine, once its read in progress returns, within
//   `stall`).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/http.hpp"

namespace kadrel::winhttp {

struct Exchange {
  std::string method = "GET";
  std::string url;
  std::vector<http::Header> headers;  // checked: no line break in a name or value
  std::optional<std::string> body;
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds stall{120'000};
  std::chrono::steady_clock::time_point deadline;
  http::Cancellation* cancellation = nullptr;
};

struct Head {
  long status = 0;
  std::vector<http::Header> headers;  // in order
  std::optional<std::uint64_t> content_length;
};

// Receives each piece of the body; false stops the transfer.
using BodySink = std::function<bool(const Head& head, std::span<const std::uint8_t> piece)>;

struct Outcome {
  // Before the head arrived, or past the deadline ("request past its time limit"), or
  // cancelled ("request cancelled"): the exchange's failure.
  std::optional<std::string> failure;
  Head head;
  bool stopped = false;            // the sink stopped the transfer
  std::optional<std::string> cut;  // the body ended early, and why
};

Outcome exchange(const Exchange& request, const BodySink& sink);

}  // namespace kadrel::winhttp
