// The release channel's transport on Windows, under Wine, against the local HTTPS server
// (support/https_server.py): pieces handed over as they arrive, the installer's 128 MiB cap
// on the announced and the received length, redirects not followed, cut bodies, time limits,
// https only, the roots trusted.
#include <chrono>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "support/local_https.hpp"
#include "updates/download_limit.hpp"
#include "updates/transport.hpp"

namespace kadrel::updates {
namespace {

using namespace std::chrono_literals;

class WindowsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << "the local HTTPS server of " << KADREL_HTTPS_SERVER_FOLDER;
    build_info::BackendConfig backend;
    backend.caFile = server.ca_file();
    backend.stallSeconds = 3;
    transport = make_https_transport(backend);
  }

  // A download as the updater makes it: every piece through the meter, none kept.
  struct Download {
    Result<FetchOutcome> outcome = fail("not run");
    DownloadMeter meter;
  };
  Download download(const std::string& path, std::chrono::milliseconds timeout = 120s) {
    Download result;
    result.outcome = transport->get(server.origin() + path, timeout,
                                    [&](const ResponseHead& head, std::span<const std::uint8_t> piece) {
                                      return head.status == 200 && result.meter.accept_chunk(piece.size(), head.content_length);
                                    });
    return result;
  }

  testing::LocalHttps server{KADREL_HTTPS_SERVER_FOLDER};
  std::shared_ptr<ChannelTransport> transport;
};

TEST_F(WindowsTransportTest, AReplyIsHandedOverPieceByPieceWithItsHead) {
  const auto whole = download("/bytes/300000");
  ASSERT_TRUE(whole.outcome) << whole.outcome.error();
  EXPECT_FALSE(whole.outcome->stopped);
  EXPECT_EQ(whole.outcome->head.status, 200);
  EXPECT_EQ(whole.outcome->head.content_length, 300000u);
  EXPECT_EQ(whole.meter.total(), 300000u);

  // A redirect is a reply like any other: not followed, its status handed back.
  std::string body;
  auto redirect = transport->get(server.origin() + "/redirect?to=/bytes/5", 30s,
                                 [&](const ResponseHead&, std::span<const std::uint8_t> piece) {
                                   body.append(piece.begin(), piece.end());
                                   return true;
                                 });
  ASSERT_TRUE(redirect) << redirect.error();
  EXPECT_EQ(redirect->head.status, 302);
  EXPECT_TRUE(body.empty());
}

TEST_F(WindowsTransportTest, TheInstallerCapStopsTheDownloadAtItsFirstPiecePastIt) {
  // Announced past the cap: stopped at the first piece.
  const auto announced = download("/announce/" + std::to_string(kInstallerSizeLimit + 1));
  ASSERT_TRUE(announced.outcome) << announced.outcome.error();
  EXPECT_TRUE(announced.outcome->stopped);
  EXPECT_LE(announced.meter.total(), 65536u);

  // Not announced: exactly the cap is taken whole, one byte more is stopped.
  const auto exact = download("/stream/" + std::to_string(kInstallerSizeLimit));
  ASSERT_TRUE(exact.outcome) << exact.outcome.error();
  EXPECT_FALSE(exact.outcome->stopped);
  EXPECT_EQ(exact.meter.total(), kInstallerSizeLimit);
  const auto over = download("/stream/" + std::to_string(kInstallerSizeLimit + 1));
  ASSERT_TRUE(over.outcome) << over.outcome.error();
  EXPECT_TRUE(over.outcome->stopped);
  EXPECT_GT(over.meter.total(), kInstallerSizeLimit);
}

TEST_F(WindowsTransportTest, StallsTimeLimitsAndPlainHttpFail) {
  const auto stalled = download("/stall");
  ASSERT_FALSE(stalled.outcome);
  EXPECT_EQ(stalled.outcome.error(), "timed out");

  const auto started = std::chrono::steady_clock::now();
  const auto trickled = download("/trickle", 1500ms);
  ASSERT_FALSE(trickled.outcome);
  EXPECT_EQ(trickled.outcome.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  auto plain = transport->get("http://localhost:1/x", 10s, [](const ResponseHead&, std::span<const std::uint8_t>) { return true; });
  EXPECT_FALSE(plain);
}

// A body cut before its end is no fetched file: short of its announced length, or chunked and
// cut before its last chunk (which Wine reads as whole but for the connection's end).
TEST_F(WindowsTransportTest, ABodyCutBeforeItsEndFailsTheTransfer) {
  for (const char* name : {"chunked-cut", "chunked-cut-inside", "length-cut"}) {
    SCOPED_TRACE(name);
    const auto cut = download(std::string("/raw/") + name, 30s);
    ASSERT_FALSE(cut.outcome);
    EXPECT_EQ(cut.outcome.error(), "transfer failed");
  }
  const auto whole = download("/raw/chunked-whole", 30s);
  ASSERT_TRUE(whole.outcome) << whole.outcome.error();
  EXPECT_EQ(whole.meter.total(), 2u);
}

// Without a test CA the built-in set of public roots alone is trusted: the local server's CA,
// although the system's store trusts it, is not.
TEST_F(WindowsTransportTest, TheBuiltInRootsAloneAreTrusted) {
  build_info::BackendConfig backend;
  backend.caFile.reset();
  const auto built_in = make_https_transport(backend);
  auto refused = built_in->get(server.origin() + "/bytes/5", 30s,
                               [](const ResponseHead&, std::span<const std::uint8_t>) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "transfer failed");
}

// A sink that throws could not take the piece: the transfer failed, it was not stopped (which
// the updater reads as a body past its limit).
TEST_F(WindowsTransportTest, ASinkThatThrowsFailsTheTransfer) {
  auto thrown = transport->get(server.origin() + "/bytes/300000", 30s,
                               [](const ResponseHead&, std::span<const std::uint8_t>) -> bool {
                                 throw std::bad_alloc();
                               });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "transfer failed");
}

}  // namespace
}  // namespace kadrel::updates
