#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <new>

#include "channel_fixture.hpp"
#include "app/engine_state.hpp"
#include "updates/commands.hpp"
#include "updates/manifest.hpp"
#include "updates/services.hpp"
#include "updates/transport.hpp"

namespace kadrel::updates {
namespace {

using testing::Reply;

TEST_F(ChannelTest, PreparesASignedNewerRelease) {
  publish_release("0.4.0", kReleaseBytes);
  const auto result = check();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (UpdateSnapshot{"READY", "0.4.0", now_unix_ms(app().clock), std::nullopt}));
  const auto update = prepared();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->installer, Bytes(kReleaseBytes.begin(), kReleaseBytes.end()));
  EXPECT_EQ(update->file_name, "setup.exe");
  EXPECT_EQ(update->url, channel().installer_url("setup.exe"));
  EXPECT_EQ(channel().manifest_requests(), 1u);
  EXPECT_EQ(channel().installer_requests("setup.exe"), 1u);
  EXPECT_EQ(server().requests().size(), 2u);  // nothing else was asked for
  EXPECT_EQ(journal("UPDATE_CHECK", "CHECKED"), 1u);
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].kind, "UPDATE_READY");
  EXPECT_EQ(notices()[0].key, "update-ready");
  EXPECT_EQ(notices()[0].cooldown, 86'400u);
  EXPECT_FALSE(app().updates.busy.load());
  // No header names the program or asks for a compressed body.
  const auto request = server().requests_to(channel().manifest_path()).at(0);
  EXPECT_FALSE(request.header("user-agent"));
  EXPECT_FALSE(request.header("accept-encoding"));
}

TEST_F(ChannelTest, LegacySignaturesAndBuildMetadataVersionsAreAccepted) {
  const std::string bytes = kReleaseBytes + " legacy";
  channel().publish(testing::release_manifest("v0.3.0+hotfix.1", channel().installer_url("hotfix.exe"),
                                              tool_signature(bytes, comment_for("0.3.0+hotfix.1"), true), identifier()));
  channel().serve_installer("hotfix.exe", Reply::text(200, bytes));
  const auto result = check();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "READY");
  EXPECT_EQ(result->version, "0.3.0+hotfix.1");
}

TEST_F(ChannelTest, ManifestOutcomes) {
  const std::string url = "INSTALLER";
  struct Case {
    const char* name;
    std::function<Reply(ChannelTest&)> manifest;
    const char* status;
    std::optional<std::string> error;
    const char* outcome;
  };
  auto manifest = [](std::string version, std::string environment = "recette", std::string id = "",
                     std::string platform = "windows-x86_64-nsis") {
    return [=](ChannelTest& t) {
      const std::string signature = t.tool_signature(kReleaseBytes, comment_for(version));
      return Reply::json(200, testing::release_manifest(version, t.channel().installer_url("setup.exe"), signature,
                                                        id.empty() ? identifier() : id, environment, platform)
                                  .dump());
    };
  };
  const Case cases[] = {
      {"same version", manifest("0.3.0"), "UP_TO_DATE", std::nullopt, "CHECKED"},
      {"older version", manifest("0.2.0"), "UP_TO_DATE", std::nullopt, "CHECKED"},
      {"nothing offered", [](ChannelTest&) { return Reply::empty(204); }, "UP_TO_DATE", std::nullopt, "CHECKED"},
      {"other environment", manifest("0.4.0", "production"), "ERROR", kReleaseRuleText, "CHECKED"},
      {"other identifier", manifest("0.4.0", "recette", "com.example.other"), "ERROR", kReleaseRuleText, "CHECKED"},
      {"no platform entry, older", manifest("0.1.0", "recette", "", "linux-x86_64"), "OFFLINE", kOfflineText, "RETRY"},
      {"malformed JSON", [](ChannelTest&) { return Reply::json(200, "{\"version\":\"0.4.0\""); }, "OFFLINE", kOfflineText, "RETRY"},
      {"redirect", [](ChannelTest& t) { return Reply::redirect(302, t.channel().installer_url("moved.json")); },
       "OFFLINE", kOfflineText, "RETRY"},
      {"not found", [](ChannelTest&) { return Reply::json(404, "{}"); }, "OFFLINE", kOfflineText, "RETRY"},
      {"server error", [](ChannelTest&) { return Reply::json(500, "{}"); }, "OFFLINE", kOfflineText, "RETRY"},
      {"oversized manifest", [](ChannelTest&) { return Reply::json(200, std::string(1'048'577, ' ')); }, "OFFLINE",
       kOfflineText, "RETRY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear_requests();
    channel().serve_manifest(c.manifest(*this));
    channel().serve_installer("setup.exe", Reply::text(200, kReleaseBytes));
    channel().serve_installer("moved.json", Reply::json(200, "{}"));
    const std::size_t checked_before = journal("UPDATE_CHECK", c.outcome);
    const auto result = check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->error, c.error);
    EXPECT_EQ(journal("UPDATE_CHECK", c.outcome), checked_before + 1);
    EXPECT_EQ(channel().manifest_requests(), 1u);
    EXPECT_EQ(server().requests().size(), 1u);  // no installer, no redirect target
    EXPECT_FALSE(prepared());
    EXPECT_FALSE(app().updates.busy.load());
  }
}

TEST_F(ChannelTest, InstallerOnAnotherOriginIsNeverAskedFor) {
  const std::string other_origin_url =
      server().localhost_origin() + std::string(testing::kUpdateChannelPath) + "setup.exe";
  channel().publish(testing::release_manifest("0.4.0", other_origin_url,
                                              tool_signature(kReleaseBytes, comment_for("0.4.0")), identifier()));
  channel().serve_installer("setup.exe", Reply::text(200, kReleaseBytes));
  const auto result = check();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "ERROR");
  EXPECT_EQ(result->error, kReleaseRuleText);
  EXPECT_EQ(server().requests().size(), 1u);
}

TEST_F(ChannelTest, DownloadRefusals) {
  struct Case {
    const char* name;
    std::function<void(ChannelTest&)> arrange;
    bool installer_asked;
  };
  auto serve = [](Reply reply, std::string version = "0.4.0", std::string signed_bytes = kReleaseBytes,
                  std::string comment = "") {
    return [=](ChannelTest& t) {
      const std::string signature =
          t.tool_signature(signed_bytes, comment.empty() ? comment_for(version) : comment);
      t.channel().publish(testing::release_manifest(version, t.channel().installer_url("setup.exe"), signature, identifier()));
      t.channel().serve_installer("setup.exe", reply);
    };
  };
  auto with_signature = [](std::string signature) {
    return [=](ChannelTest& t) {
      t.channel().publish(testing::release_manifest("0.4.0", t.channel().installer_url("setup.exe"), signature, identifier()));
      t.channel().serve_installer("setup.exe", Reply::text(200, kReleaseBytes));
    };
  };
  Reply cut = Reply::text(200, kReleaseBytes);
  cut.cut_after_head = true;
  Reply chunked_cut;  // every byte signed, but the connection ends before the last chunk
  const std::string chunks = testing::chunked_reply(kReleaseBytes, 2).body;
  chunked_cut.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks.substr(0, chunks.rfind("0\r\n\r\n"));
  testing::TestMinisignSigner stranger;
  const Case cases[] = {
      {"not found", serve(Reply::text(404, "absent")), true},
      {"server error", serve(Reply::text(500, kReleaseBytes)), true},
      {"redirect", serve(Reply::redirect(302, "https://127.0.0.1:1/elsewhere.exe")), true},
      {"body cut short", serve(cut), true},
      {"chunked body cut before its last chunk", serve(chunked_cut), true},
      {"other bytes than signed", serve(Reply::text(200, kReleaseBytes + "!")), true},
      {"signed without a version", serve(Reply::text(200, kReleaseBytes), "0.4.0", kReleaseBytes, "timestamp:1700000000"), true},
      {"signed for another version (replayed old release)",
       serve(Reply::text(200, kReleaseBytes), "0.4.0", kReleaseBytes, comment_for("0.3.1")), true},
      {"signed by another key", with_signature(testing::base64_of(stranger.sign(kReleaseBytes))), false},
      {"signature not base64", with_signature("not base64!"), false},
      {"signature truncated", with_signature(testing::base64_of(stranger.sign(kReleaseBytes).substr(0, 80))), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clear_requests();
    c.arrange(*this);
    const auto result = check();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, "ERROR");
    EXPECT_EQ(result->error, kDownloadText);
    EXPECT_EQ(result->version, std::nullopt);
    EXPECT_EQ(channel().installer_requests("setup.exe"), c.installer_asked ? 1u : 0u);
    EXPECT_EQ(server().requests().size(), c.installer_asked ? 2u : 1u);
    EXPECT_FALSE(prepared());
    EXPECT_TRUE(notices().empty());
  }
}

TEST_F(ChannelTest, SizeLimitOnTheAnnouncedAndTheStreamedLength) {
  const std::string exact(4'096, 'x');
  const std::string over(4'097, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    Reply reply;
    const char* status;
  };
  Reply slow_over = Reply::text(200, std::string(400'000, 'y'));  // announced past the limit, sent slowly
  slow_over.chunk_size = 1'000;
  slow_over.chunk_delay = std::chrono::milliseconds(100);
  const Case cases[] = {
      {"exactly the limit", exact, Reply::text(200, exact), "READY"},
      {"announced one byte past", over, Reply::text(200, over), "ERROR"},
      {"announced far past, stopped at once", std::string(400'000, 'y'), slow_over, "ERROR"},
      {"chunked within the limit", exact, testing::chunked_reply(exact, 1'000), "READY"},
      {"chunked past the limit", over, testing::chunked_reply(over, 1'000), "ERROR"},
  };
  CheckSettings settings = settings_;
  settings.size_limit = 4'096;
  settings.download_timeout = std::chrono::seconds(60);  // the slow reply's 40 s, were it read
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { (*app().updates.fields.lock())->prepared.reset(); }
    const std::string signature = tool_signature(c.bytes, comment_for("0.4.0"));
    channel().publish(testing::release_manifest("0.4.0", channel().installer_url("setup.exe"), signature, identifier()));
    channel().serve_installer("setup.exe", c.reply);
    const auto started = std::chrono::steady_clock::now();
    const auto result = check(settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, c.status);
    // 400 pieces 100 ms apart would take 40 s; the announced length stops it at the first one.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
}

// A sink that throws could not take the piece: the transfer failed, it was not stopped (which
// the updater reads as a body past its limit).
TEST_F(ChannelTest, ASinkThatThrowsFailsTheTransferInsteadOfStoppingIt) {
  channel().serve_installer("setup.exe", Reply::text(200, std::string(4'096, 'x')));
  const auto transport = make_https_transport(server().backend_config());
  const auto pass = [](const ResponseHead&, std::span<const std::uint8_t>) { return true; };
  const auto stop = [](const ResponseHead&, std::span<const std::uint8_t>) { return false; };
  const auto thrower = [](const ResponseHead&, std::span<const std::uint8_t>) -> bool { throw std::bad_alloc(); };
  const std::string url = channel().installer_url("setup.exe");
  auto passed = transport->get(url, std::chrono::seconds(10), pass);
  ASSERT_TRUE(passed) << passed.error();
  EXPECT_FALSE(passed->stopped);
  auto stopped = transport->get(url, std::chrono::seconds(10), stop);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(stopped->stopped);
  auto thrown = transport->get(url, std::chrono::seconds(10), thrower);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "transfer failed");
}

TEST_F(ChannelTest, StalledExchangesEndAtTheirTimeOuts) {
  CheckSettings settings = settings_;
  settings.manifest_timeout = std::chrono::milliseconds(800);
  settings.download_timeout = std::chrono::milliseconds(800);

  Reply stalled_manifest = Reply::json(200, "{}");
  stalled_manifest.stall_after_head = true;
  channel().serve_manifest(stalled_manifest);
  auto result = check(settings);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "OFFLINE");

  const std::string signature = tool_signature(kReleaseBytes, comment_for("0.4.0"));
  channel().publish(testing::release_manifest("0.4.0", channel().installer_url("setup.exe"), signature, identifier()));
  Reply stalled = Reply::text(200, kReleaseBytes);
  stalled.stall_after_head = true;
  channel().serve_installer("setup.exe", stalled);
  result = check(settings);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "ERROR");
  EXPECT_EQ(result->error, kDownloadText);
}

TEST_F(ChannelTest, ATricklingInstallerEndsAtTheDownloadTimeOut) {
  CheckSettings settings = settings_;
  settings.download_timeout = std::chrono::milliseconds(800);
  // Signed and valid, but one byte every 500 ms: 20 s for the whole installer.
  const std::string bytes(40, 'x');
  channel().publish(testing::release_manifest("0.4.0", channel().installer_url("setup.exe"),
                                              tool_signature(bytes, comment_for("0.4.0")), identifier()));
  Reply trickle = Reply::text(200, bytes);
  trickle.chunk_size = 1;
  trickle.chunk_delay = std::chrono::milliseconds(500);
  channel().serve_installer("setup.exe", trickle);
  const auto started = std::chrono::steady_clock::now();
  auto result = check(settings);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, "ERROR");
  EXPECT_EQ(result->error, kDownloadText);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
}

// The whole download must leave time for the largest accepted installer on a slow line, however
// long it may take; a dead connection is dropped sooner by the stall guard.
TEST_F(ChannelTest, TheDownloadTimeLimitFitsTheSizeLimit) {
  const CheckSettings defaults = default_check_settings(app());
  EXPECT_EQ(defaults.manifest_timeout, std::chrono::seconds(20));
  EXPECT_EQ(defaults.size_limit, kInstallerSizeLimit);
  // 128 MiB at 256 KiB/s is 512 s.
  EXPECT_GE(defaults.download_timeout, std::chrono::seconds(512 + 30));
  EXPECT_LE(defaults.download_timeout, std::chrono::minutes(15));
  for (std::uint64_t limit : {std::uint64_t{4'096}, std::uint64_t{1'048'576}, kInstallerSizeLimit, 4 * kInstallerSizeLimit}) {
    SCOPED_TRACE(limit);
    const auto allowed = std::chrono::duration_cast<std::chrono::seconds>(download_time_limit(limit));
    EXPECT_GE(allowed, std::chrono::seconds(180));
    EXPECT_GE(allowed.count(), static_cast<std::int64_t>(limit / 262'144));
  }
  // A record read from the manifest never goes without a limit.
  EXPECT_EQ(UpdateRecord{}.download_timeout, download_time_limit(kInstallerSizeLimit));
}

TEST_F(ChannelTest, AHostileCheckNeverReplacesThePreparedUpdate) {
  publish_release("0.4.0", kReleaseBytes);
  ASSERT_EQ(check()->status, "READY");

  // Nothing newer: the prepared update stays, and so does READY.
  publish_release("0.3.0", "old");
  auto result = check();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (UpdateSnapshot{"READY", "0.4.0", now_unix_ms(app().clock), std::nullopt}));

  // A newer release with a wrong signature, then a downgrade, then a broken channel.
  channel().publish(testing::release_manifest("0.5.0", channel().installer_url("evil.exe"),
                                              tool_signature("other bytes", comment_for("0.5.0")), identifier()));
  channel().serve_installer("evil.exe", Reply::text(200, "evil bytes"));
  EXPECT_EQ(check()->status, "ERROR");
  channel().serve_manifest(Reply::json(500, "{}"));
  EXPECT_EQ(check()->status, "OFFLINE");

  const auto update = prepared();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "0.4.0");
  EXPECT_EQ(update->installer, Bytes(kReleaseBytes.begin(), kReleaseBytes.end()));
  EXPECT_EQ(snapshot().version, "0.4.0");
  EXPECT_EQ(notices().size(), 1u);
}

TEST_F(ChannelTest, WaitsDuringAnAssistanceAndFindsTheReleaseAgainAfterIt) {
  publish_release("0.4.0", kReleaseBytes);
  for (const char* status : {"WAITING_CONSENT", "AUTHORIZED", "ACTIVE"}) {
    engine::AgentRemoteSession session;
    session.status = status;
    (*app().remote.runtime.lock())->session = session;
    const auto result = check();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, "WAITING_ASSISTANCE") << status;
    EXPECT_EQ(result->error, "La mise à jour attend la fin de votre assistance.");
  }
  EXPECT_EQ(channel().installer_requests("setup.exe"), 0u);
  EXPECT_FALSE(prepared());

  (*app().remote.runtime.lock())->session->status = "ENDED";
  EXPECT_EQ(check()->status, "READY");
}

TEST_F(ChannelTest, EarlyEndsPutBackTheStatusTheyFound) {
  // Channel address that does not parse, and one that is not https, and an unusable key.
  struct Case {
    const char* name;
    std::string origin;
    std::string key;
    const char* refusal;
  };
  const Case cases[] = {
      {"unparsable origin", "https://[::1", tool_->public_key_base64(), "Canal de mise à jour incorrect."},
      {"http origin", "http://127.0.0.1:9", tool_->public_key_base64(), "Canal de mise à jour incorrect."},
      {"unusable key", server().origin(), "bm90IGEga2V5", "Mises à jour indisponibles."},
  };
  for (const bool with_prepared : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_prepared ? " with a prepared update" : ""));
      app().backend.origin = c.origin;
      {
        auto fields = app().updates.fields.lock();
        (*fields)->status = "OFFLINE";
        (*fields)->error = kOfflineText;
        if (with_prepared) (*fields)->prepared = PreparedUpdate{};
      }
      CheckSettings settings = settings_;
      settings.public_key_base64 = c.key;
      const auto result = check(settings);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.refusal);
      if (with_prepared) {
        EXPECT_EQ(snapshot().status, "READY");
        EXPECT_EQ(snapshot().error, std::nullopt);
      } else {
        EXPECT_EQ(snapshot().status, "OFFLINE");
        EXPECT_EQ(snapshot().error, kOfflineText);
      }
      EXPECT_EQ(snapshot().lastCheckAtMs, std::nullopt);
      EXPECT_FALSE(app().updates.busy.load());
      EXPECT_EQ(journal("UPDATE_CHECK", "CHECKED") + journal("UPDATE_CHECK", "RETRY"), 0u);
    }
  }
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(ChannelTest, ABusyFlagAnswersTheCurrentSnapshot) {
  // Two checks together: the second answers the first one's snapshot at once.
  auto gate = server().make_gate();
  Reply held = Reply::empty(204);
  held.hold = gate;
  channel().serve_manifest(held);
  auto first = std::async(std::launch::async, [this] { return check(); });
  ASSERT_TRUE(gate->wait_waiting(1));
  const auto second = check();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "CHECKING");
  EXPECT_TRUE(app().updates.busy.load());
  gate->open();
  const auto done = first.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "UP_TO_DATE");
  EXPECT_EQ(channel().manifest_requests(), 1u);
  EXPECT_EQ(journal("UPDATE_CHECK", "CHECKED"), 1u);
  EXPECT_FALSE(app().updates.busy.load());

  // An installation holds the flag: the check does nothing and leaves the flag set.
  app().updates.busy = true;
  const auto refused = check();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, "UP_TO_DATE");
  EXPECT_TRUE(app().updates.busy.load());
  EXPECT_EQ(channel().manifest_requests(), 1u);
}

TEST_F(ChannelTest, PoisonedStateIsUnavailable) {
  publish_release("0.4.0", kReleaseBytes);
  app().updates.fields.poison();
  const auto result = check();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Mises à jour indisponibles.");
  EXPECT_FALSE(app().updates.busy.load());
}

TEST_F(ChannelTest, TheTrayItemRunsTheSameCheck) {
  channel().serve_manifest(Reply::empty(204));
  install_update_hooks(app());
  app().hooks.start_update_check();
  ASSERT_TRUE(server().wait_for(1, channel().manifest_path()));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((snapshot().status != "UP_TO_DATE" || app().updates.busy.load()) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(snapshot().status, "UP_TO_DATE");
  EXPECT_FALSE(app().updates.busy.load());
}

Task<void> command_into(App& app, std::shared_ptr<std::promise<kadrel::Reply>> promise) {
  kadrel::Reply reply = co_await kadrel_update_check(app);
  promise->set_value(std::move(reply));
}

kadrel::Reply run_command(App& app) {
  auto promise = std::make_shared<std::promise<kadrel::Reply>>();
  auto future = promise->get_future();
  app.runtime.spawn(command_into(app, promise));
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return fail("timeout");
  return future.get();
}

TEST_F(ChannelTest, TheCommandChecksWithTheConfiguredKey) {
  channel().serve_manifest(Reply::empty(204));
  auto reply = run_command(app());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), "{\"status\":\"UP_TO_DATE\",\"version\":null,\"lastCheckAtMs\":" +
                               std::to_string(now_unix_ms(app().clock)) + ",\"error\":null}");

  // A release signed with a key of the tests is refused by the configured key, unasked.
  publish_release("0.4.0", kReleaseBytes);
  reply = run_command(app());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["status"], "ERROR");
  EXPECT_EQ((*reply)["error"], kDownloadText);
  EXPECT_EQ(channel().installer_requests("setup.exe"), 0u);

  app().updates.fields.poison();
  reply = run_command(app());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Mises à jour indisponibles.");
}

// A transport that blocks until the test lets it go.
class HeldTransport final : public ChannelTransport {
 public:
  Result<FetchOutcome> get(const std::string&, std::chrono::milliseconds, const ChunkSink&) override {
    entered.set_value();
    release.get_future().wait();
    returned = true;
    return fail("released");
  }
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> returned{false};
};

TEST_F(ChannelTest, AnAbandonedCheckReleasesTheFlagAndPutsTheStatusBack) {
  {
    auto fields = app().updates.fields.lock();
    (*fields)->status = "UP_TO_DATE";
  }
  auto transport = std::make_shared<HeldTransport>();
  CheckSettings settings = settings_;
  settings.transport = transport;
  auto entered = transport->entered.get_future();
  {
    asio::io_context context;
    asio::co_spawn(context, run_update_check(app(), settings), asio::detached);
    while (entered.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      context.run_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(snapshot().status, "CHECKING");
    EXPECT_TRUE(app().updates.busy.load());
    // The blocking job holds one of these; it lets it go once it has queued its completion.
    const long with_the_job = transport.use_count();
    context.stop();
    transport->release.set_value();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (transport.use_count() >= with_the_job && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_LT(transport.use_count(), with_the_job) << "the blocking job did not end";
  }  // the context goes with the completion queued and never run, and the abandoned check with it
  EXPECT_EQ(snapshot().status, "UP_TO_DATE");
  EXPECT_FALSE(app().updates.busy.load());
}

}  // namespace
}  // namespace kadrel::updates
