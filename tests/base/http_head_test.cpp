// What both systems' HTTP clients share, on both systems: the rules of a reply's head, the
// reader of a reply's bytes, the certificates of a PEM text and the built-in set of public roots.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/http_parts.hpp"
#include "base/http_reply.hpp"
#include "base/text.hpp"

namespace kadrel::http::detail {
namespace {

// "@" stands for a NUL.
std::string bytes(std::string text) {
  std::ranges::replace(text, '@', '\0');
  return text;
}

TEST(ReplyHead, TheHeadersAreItsLinesInOrder) {
  const auto head = check_reply_head("HTTP/1.1 200 OK\r\nX-One:1\r\nx-two:   2 \t\r\nEmpty:\r\nX-One: again\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_EQ(head->headers.size(), 4u);
  EXPECT_EQ(head->headers[0].name, "X-One");
  EXPECT_EQ(head->headers[0].value, "1");
  EXPECT_EQ(head->headers[1].name, "x-two");
  EXPECT_EQ(head->headers[1].value, "2");
  EXPECT_EQ(head->headers[2].value, "");
  EXPECT_EQ(head->headers[3].value, "again");
  // Raw UTF-8 is kept as it is.
  EXPECT_EQ(check_reply_head("HTTP/1.1 302 Found\r\nLocation: /caf\xC3\xA9\r\n\r\n")->headers.at(0).value,
            "/caf\xC3\xA9");
}

TEST(ReplyHead, TheFramingIsOneLengthOrChunksAlone) {
  struct Case {
    const char* head;
    long status;
    std::optional<std::uint64_t> length;
    bool chunked;
  };
  const Case sound[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, std::nullopt, false},
      {"HTTP/1.0 200\r\n\r\n", 200, std::nullopt, false},
      {"HTTP/2 200 \r\ncontent-length: 3\r\n\r\n", 200, 3, false},  // libcurl's form of an HTTP/2 head
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\ncontent-length: 10\r\n\r\n", 200, 10, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", 200, std::nullopt, true},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n", 103, std::nullopt, false},
  };
  for (const auto& c : sound) {
    SCOPED_TRACE(c.head);
    const auto head = check_reply_head(c.head);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->content_length, c.length);
    EXPECT_EQ(head->chunked, c.chunked);
  }
}

TEST(ReplyHead, AHeadThatIsNotWholeOrSoundIsRefused) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string refused[] = {
      status + "X-Value: a\rb\r\n\r\n",           // CR inside a value
      status + "X-Value: a\nb\r\n\r\n",           // LF inside a value
      status + "X-Value: a\nEvil: 1\r\n\r\n",     // a line ended by a bare LF
      status + bytes("X-Value: a@b\r\n\r\n"),     // NUL inside a value
      status + "X\rName: v\r\n\r\n",              // CR inside a name
      status + bytes("X@Name: v\r\n\r\n"),        // NUL inside a name
      status + "Broken\r\n\r\n",                  // no colon
      status + ": no name\r\n\r\n",               // no name
      status + "X-Name : v\r\n\r\n",              // a blank before the colon
      status + " X-Folded: v\r\n\r\n",            // a folded line
      status + "X-Value: a\r\n\n",                // the empty line a bare LF
      status + "Content-Type: application/json\r\n",  // cut before the empty line
      status + "X-Value: a",                      // cut inside a line
      status + "\r\nX-Late: 1\r\n",               // a header past the empty line
      status + "Content-Length: 10\r\nContent-Length: 4\r\n\r\n",  // two lengths
      status + "Content-Length: -1\r\n\r\n",
      status + "Content-Length: +4\r\n\r\n",
      status + "Content-Length: 4, 4\r\n\r\n",
      status + "Content-Length:\r\n\r\n",
      status + "Content-Length: 99999999999999999999999\r\n\r\n",
      status + "Transfer-Encoding: gzip\r\n\r\n",
      status + "Transfer-Encoding: gzip, chunked\r\n\r\n",
      status + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
      status + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n",
      "HTTP/1.1 2OO OK\r\n\r\n",
      "HTTP/1.1 20 OK\r\n\r\n",
      "HTTP/1.1 2000 OK\r\n\r\n",
      "HTTP/1.1 099 Low\r\n\r\n",
      "HTTP/1.1 600 High\r\n\r\n",
      "HTTP/1.2 200 OK\r\n\r\n",
      "http/1.1 200 OK\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
      status + "HTTP/1.1 500 Error: see below\r\n\r\n",  // a status line inside a head
      bytes("HTTP/1.1 200 O@K\r\n\r\n"),         // the status line too
      status + "X-Filler: " + std::string(kHeadLimit, 'a') + "\r\n\r\n",  // past the head's cap
      "",
  };
  for (const auto& head : refused) {
    EXPECT_FALSE(check_reply_head(head)) << head.substr(0, 200);
  }
}

// Feeds `reply` to a reader `piece` bytes at a time; the step it ends at, and the body.
struct Read {
  ReplyReader::Step step;
  std::string body;
  std::optional<ReplyHead> head;
  long status_so_far;
};
Read read_reply(std::string_view reply, std::size_t piece, bool then_end,
                ReplyReader::Asked asked = ReplyReader::Asked::Other, std::size_t stop_after = 0) {
  ReplyReader reader(asked);
  Read read{ReplyReader::Step::More, {}, {}, 0};
  const auto body = [&](std::span<const std::uint8_t> bytes) {
    read.body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return stop_after == 0 || read.body.size() < stop_after;
  };
  for (std::size_t at = 0; at < reply.size() && read.step == ReplyReader::Step::More; at += piece) {
    const auto part = reply.substr(at, piece);
    read.step = reader.take({reinterpret_cast<const std::uint8_t*>(part.data()), part.size()}, body);
  }
  if (then_end) read.step = reader.end();
  read.head = reader.head();
  read.status_so_far = reader.status_so_far();
  return read;
}

TEST(ReplyReader, ReadsTheBodyAsItsHeadFramesItInAnyPieces) {
  using Step = ReplyReader::Step;
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6\r\n world\r\n0\r\n"
      "X-Trailer: t\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    bool then_end;
    Step step;
    std::string body;
  };
  const Case cases[] = {
      {"its length, then the next reply's bytes", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1", false,
       Step::Done, "hello"},
      {"interim replies skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
       false, Step::Done, "{}"},
      {"chunks, their extensions and trailers", chunked, false, Step::Done, "hello world"},
      {"chunks cut before the last one", chunked.substr(0, chunked.find("0\r\n")), true, Step::More, "hello world"},
      {"chunks cut inside one", chunked.substr(0, chunked.find("wor")), true, Step::More, "hello "},
      {"a length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", true, Step::More, "{}"},
      {"the connection's end", "HTTP/1.1 200 OK\r\n\r\nall of it", true, Step::Done, "all of it"},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, Step::Done, ""},
      {"a chunk's size not in hexadecimal", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       Step::Invalid, ""},
      {"a chunk's size past 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n",
       false, Step::Invalid, ""},
      {"a chunk longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       false, Step::Invalid, "ab"},
      {"a chunk's size ended by a bare LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n", false,
       Step::Invalid, ""},
      {"a head that breaks the rules", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false,
       Step::Invalid, ""},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, c.reply.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read read = read_reply(c.reply, piece, c.then_end);
      EXPECT_EQ(read.step, c.step);
      EXPECT_EQ(read.body, c.body);
    }
  }
}

TEST(ReplyReader, AHeadCutOrPastItsCapIsNoReply) {
  // Its status line alone came: the reply is cut, and says which status it had.
  const Read cut = read_reply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 5, true);
  EXPECT_EQ(cut.step, ReplyReader::Step::More);
  EXPECT_FALSE(cut.head);
  EXPECT_EQ(cut.status_so_far, 200);
  EXPECT_EQ(read_reply("HTTP/1.1 20", 5, true).status_so_far, 0);

  // Header lines without end stop the reader at its cap, long before they end.
  std::string endless = "HTTP/1.1 200 OK\r\n";
  while (endless.size() < 4 * kHeadLimit) endless += "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  const Read capped = read_reply(endless, 4096, false);
  EXPECT_EQ(capped.step, ReplyReader::Step::Invalid);
}

// A chunked reply whose head and trailer lines are `fields` bytes in all, the trailers in lines
// of at most 1000 bytes, then the empty line that ends them.
std::string with_trailers(std::size_t fields, std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") {
  std::string trailers;
  std::size_t left = fields - head.size();
  while (left > 0) {
    // Each line "X-T: a...\r\n", at least 7 bytes; the one before the last leaves it room.
    std::size_t line = std::min<std::size_t>(left, 1000);
    if (left - line > 0 && left - line < 7) line -= 7;
    trailers += "X-T: " + std::string(line - 7, 'a') + "\r\n";
    left -= line;
  }
  return head + "2\r\n{}\r\n0\r\n" + trailers + "\r\n";
}

// The trailers count with the final head against the head's cap: up to it the body is whole,
// one byte past it or trailers without end refuse it, in any pieces.
TEST(ReplyReader, TrailersCountWithTheHeadAgainstItsCap) {
  using Step = ReplyReader::Step;
  const std::string long_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Long: " + std::string(40'000, 'b') + "\r\n\r\n";
  std::string endless = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
  while (endless.size() < 4 * kHeadLimit) endless += "X-Trailer: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  struct Case {
    const char* name;
    std::string reply;
    Step step;
  };
  const Case cases[] = {
      {"a few trailers", with_trailers(200), Step::Done},
      {"the head and its trailers at the cap", with_trailers(kHeadLimit), Step::Done},
      {"one byte past the cap", with_trailers(kHeadLimit + 1), Step::Invalid},
      {"a long head leaves less room", with_trailers(kHeadLimit, long_head), Step::Done},
      {"a long head and trailers past the cap together", with_trailers(kHeadLimit + 1, long_head), Step::Invalid},
      {"one trailer line past the room left", long_head + "2\r\n{}\r\n0\r\nX-T: " + std::string(30'000, 'c') + "\r\n\r\n",
       Step::Invalid},
      {"trailers without end", endless, Step::Invalid},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4096}, c.reply.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Read read = read_reply(c.reply, piece, false);
      EXPECT_EQ(read.step, c.step);
      EXPECT_EQ(read.body, "{}");
    }
  }
}

// A head starts where the bytes start or where an interim head ended: a status line inside a head
// is a line of that head, which breaks its rules, whatever status it names.
TEST(ReplyReader, AStatusLineInsideAHeadIsNoNewHead) {
  for (const std::string reply : {"HTTP/1.1 200 OK\r\nHTTP/1.1 500 Error: see below\r\nContent-Length: 2\r\n\r\n{}",
                                  "HTTP/1.1 103 Early Hints\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"}) {
    SCOPED_TRACE(reply);
    const Read read = read_reply(reply, 3, true);
    EXPECT_EQ(read.step, ReplyReader::Step::Invalid);
    EXPECT_FALSE(read.head);
  }
}

TEST(ReplyReader, WhatWasAskedDecidesWhetherABodyFollows) {
  using Asked = ReplyReader::Asked;
  const std::string announced = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  EXPECT_EQ(read_reply(announced, 3, false, Asked::Head).step, ReplyReader::Step::Done);
  EXPECT_EQ(read_reply("HTTP/1.1 200 Connection established\r\n\r\n", 3, false, Asked::Connect).step,
            ReplyReader::Step::Done);
  // A proxy's refusal of the tunnel has its body, read to its end.
  const Read refused =
      read_reply("HTTP/1.1 407 Login\r\nProxy-Authenticate: NTLM\r\nContent-Length: 4\r\n\r\nnope", 3, false,
                 Asked::Connect);
  EXPECT_EQ(refused.step, ReplyReader::Step::Done);
  EXPECT_EQ(refused.body, "nope");
  // The receiver stops the body.
  EXPECT_EQ(read_reply(announced + "0123456789", 2, false, Asked::Other, 4).step, ReplyReader::Step::Stopped);
}

// The SHA-256 of a PEM block's DER form, in hex.
std::string fingerprint(std::string_view block) {
  std::string body(block);
  for (const std::string_view armour : {"-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"}) {
    body.erase(body.find(armour), armour.size());
  }
  std::erase_if(body, [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; });
  const auto der = base64_decode(body);
  if (!der) return "not base64";
  return sha256_hex(*der).value_or("no digest");
}

TEST(PemCertificates, EachBlockFromItsBeginToItsEnd) {
  const std::string one = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----";
  const std::string two = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----";
  const std::string text = "# a comment\n" + one + "\n\n" + two + "\n-----BEGIN CERTIFICATE-----\ncut";
  const auto blocks = pem_certificates(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], one);
  EXPECT_EQ(blocks[1], two);
  EXPECT_TRUE(pem_certificates("").empty());
}

// The ca-certificates package's certificates, each by the SHA-256 of its DER form, read from the
// files its list names (where this machine has the package).
std::optional<std::set<std::string>> package_fingerprints() {
  std::ifstream sums(std::string(KADREL_CA_PACKAGE_ROOT) + "/var/lib/dpkg/info/ca-certificates.md5sums");
  if (!sums) return std::nullopt;
  std::set<std::string> fingerprints;
  for (std::string line; std::getline(sums, line);) {
    const auto path = line.find("  usr/share/ca-certificates/");
    if (path == std::string::npos || !line.ends_with(".crt")) continue;
    std::ifstream file(std::string(KADREL_CA_PACKAGE_ROOT) + "/" + line.substr(path + 2), std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto blocks = pem_certificates(pem);
    if (blocks.size() != 1) return std::nullopt;
    fingerprints.insert(fingerprint(blocks[0]));
  }
  return fingerprints;
}

// The package's own certificates, every one and nothing else: never the machine's generated
// store, which holds the CAs an administrator added beside them.
TEST(PemCertificates, TheBuiltInRootsAreThePackagesOwnCertificates) {
  const auto package = package_fingerprints();
  if (!package) GTEST_SKIP() << "no ca-certificates package on this machine";
  ASSERT_GE(package->size(), 100u);
  const std::string_view roots = built_in_roots();
  const auto blocks = pem_certificates(roots);
  std::size_t begins = 0;
  for (auto at = roots.find("-----BEGIN"); at != std::string_view::npos; at = roots.find("-----BEGIN", at + 1)) ++begins;
  EXPECT_EQ(blocks.size(), begins) << "every block a certificate of its own";
  std::set<std::string> embedded;
  for (const auto block : blocks) {
    const std::string print = fingerprint(block);
    EXPECT_TRUE(package->contains(print)) << "not one of the package's:\n" << block;
    EXPECT_TRUE(embedded.insert(print).second) << "twice:\n" << block;
  }
  EXPECT_EQ(embedded, *package);
}

}  // namespace
}  // namespace kadrel::http::detail
