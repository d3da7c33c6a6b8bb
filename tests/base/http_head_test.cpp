// What both systems' HTTP clients share, on both systems: the reading of a reply's head, the
// chunked coding's test, the certificates of a PEM text and the built-in set of public roots.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "base/http_parts.hpp"

namespace kadrel::http::detail {
namespace {

// "@" stands for a NUL.
std::string bytes(std::string text) {
  std::ranges::replace(text, '@', '\0');
  return text;
}

TEST(ReplyHead, TheHeadersAreItsLinesInOrder) {
  const auto headers = read_reply_head("HTTP/1.1 200 OK\r\nX-One:1\r\nx-two:   2 \t\r\nEmpty:\r\nX-One: again\r\n\r\n");
  ASSERT_TRUE(headers);
  ASSERT_EQ(headers->size(), 4u);
  EXPECT_EQ((*headers)[0].name, "X-One");
  EXPECT_EQ((*headers)[0].value, "1");
  EXPECT_EQ((*headers)[1].name, "x-two");
  EXPECT_EQ((*headers)[1].value, "2");
  EXPECT_EQ((*headers)[2].value, "");
  EXPECT_EQ((*headers)[3].value, "again");
  // Raw UTF-8 is kept as it is; a head whose system drops the empty line reads the same.
  EXPECT_EQ(read_reply_head("HTTP/1.1 302 Found\r\nLocation: /caf\xC3\xA9\r\n")->at(0).value, "/caf\xC3\xA9");
  EXPECT_EQ(read_reply_head("HTTP/1.1 204 No Content\r\n\r\n")->size(), 0u);
}

TEST(ReplyHead, ABreakOrNulInsideALineOrAHeadNotWholeIsRefused) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  const std::string refused[] = {
      status + "X-Value: a\rb\r\n\r\n",          // CR inside a value
      status + "X-Value: a\nb\r\n\r\n",          // LF inside a value
      status + "X-Value: a\nEvil: 1\r\n\r\n",    // a line ended by a bare LF
      status + bytes("X-Value: a@b\r\n\r\n"),    // NUL inside a value
      status + "X\rName: v\r\n\r\n",             // CR inside a name
      status + bytes("X@Name: v\r\n\r\n"),       // NUL inside a name
      status + "Broken\r\n\r\n",                 // no colon
      status + ": no name\r\n\r\n",              // no name
      status + "X-Value: a\r\n\n",               // the empty line a bare LF
      status + "X-Value: a",                     // cut inside a line (Wine's text of a value cut at a NUL)
      status + "X-Value: a\r\nb",                // cut after a line (Wine's text past a bare LF)
      status + "\r\nX-Late: 1\r\n",              // a header past the empty line
      bytes("HTTP/1.1 200 O@K\r\n\r\n"),         // the status line too
      "",                                        // nothing at all
  };
  for (const auto& head : refused) {
    EXPECT_FALSE(read_reply_head(head)) << head;
  }
}

TEST(ReplyHead, ChunkedIsTheLastCoding) {
  EXPECT_TRUE(is_chunked({{"Transfer-Encoding", "chunked"}}));
  EXPECT_TRUE(is_chunked({{"transfer-encoding", "gzip, CHUNKED "}}));
  EXPECT_FALSE(is_chunked({{"Transfer-Encoding", "chunked, gzip"}}));
  EXPECT_FALSE(is_chunked({{"Content-Length", "2"}}));
  EXPECT_FALSE(is_chunked({}));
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

// Debian's bundle, whole: every block a certificate of its own.
TEST(PemCertificates, TheBuiltInRootsAreTheBundlesCertificates) {
  const std::string_view roots = built_in_roots();
  const auto blocks = pem_certificates(roots);
  EXPECT_GE(blocks.size(), 100u);
  std::size_t begins = 0;
  for (auto at = roots.find("-----BEGIN"); at != std::string_view::npos; at = roots.find("-----BEGIN", at + 1)) ++begins;
  EXPECT_EQ(blocks.size(), begins);
}

}  // namespace
}  // namespace kadrel::http::detail
