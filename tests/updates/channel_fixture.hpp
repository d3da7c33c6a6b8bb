#pragma once
// A fake back end with its release channel, an application pointed at it, and releases signed
// at test time with Debian's minisign (key pair made in a temporary folder) or our own signer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "context/config.hpp"
#include "app/app.hpp"
#include "support/fake_backend/fake_backend.hpp"
#include "support/fake_backend/update_routes.hpp"
#include "support/test_app.hpp"
#include "updates/check.hpp"
#include "updates/state.hpp"

namespace kadrel::updates {

struct PostedNotice {
  std::string kind;
  std::string key;
  std::uint64_t cooldown = 0;
};

class ChannelTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    keys_dir_ = new testing::TempDir();
    if (auto key = testing::MinisignToolKey::generate(keys_dir_->path())) tool_ = new testing::MinisignToolKey(*key);
  }
  static void TearDownTestSuite() {
    delete tool_;
    tool_ = nullptr;
    delete keys_dir_;
    keys_dir_ = nullptr;
  }

  void SetUp() override {
    if (tool_ == nullptr) GTEST_SKIP() << "minisign is not installed";
    server_ = std::make_unique<testing::FakeBackend>();
    channel_ = std::make_unique<testing::FakeUpdateChannel>(*server_);
    server_->start();
    testing::TestAppOptions options;
    options.backend = server_->backend_config();
    app_ = std::make_unique<testing::TestApp>(options);
    (*app_)->hooks.post_preset_notice = [this](std::string_view kind, std::string_view key, std::uint64_t cooldown) {
      std::lock_guard<std::mutex> held(notices_mutex_);
      notices_.push_back({std::string(kind), std::string(key), cooldown});
    };
    settings_.public_key_base64 = tool_->public_key_base64();
    settings_.manifest_timeout = std::chrono::milliseconds(10'000);
    settings_.download_timeout = std::chrono::milliseconds(10'000);
  }

  void TearDown() override {
    app_.reset();
    if (server_) server_->stop();
  }

  App& app() { return app_->app(); }
  testing::TestApp& test_app() { return *app_; }
  testing::FakeBackend& server() { return *server_; }
  testing::FakeUpdateChannel& channel() { return *channel_; }
  static const std::string& identifier() { return context::build_config().identifier; }

  // The tool's signature of `bytes` with this trusted comment, as the manifest carries it.
  std::string tool_signature(const std::string& bytes, const std::string& trusted_comment, bool legacy = false) {
    static int counter = 0;
    const auto file = keys_dir_->path() / ("release-" + std::to_string(++counter) + ".exe");
    std::ofstream(file, std::ios::binary) << bytes;
    const auto text = tool_->sign(file, trusted_comment, legacy);
    EXPECT_TRUE(text);
    return testing::base64_of(text.value_or(""));
  }
  static std::string comment_for(const std::string& version) {
    return "timestamp:1700000000\tfile:setup.exe\tversion:" + version;
  }

  // Publishes `version` with its installer `bytes` at `file`, signed by the tool.
  void publish_release(const std::string& version, const std::string& bytes, const std::string& file = "setup.exe") {
    channel().publish(testing::release_manifest(version, channel().installer_url(file),
                                                tool_signature(bytes, comment_for(version)), identifier()));
    channel().serve_installer(file, testing::Reply::text(200, bytes));
  }

  Result<UpdateSnapshot> check(CheckSettings settings) {
    auto promise = std::make_shared<std::promise<Result<UpdateSnapshot>>>();
    auto future = promise->get_future();
    app().runtime.spawn(check_into(app(), std::move(settings), promise));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the check did not end";
      return fail("timeout");
    }
    return future.get();
  }
  Result<UpdateSnapshot> check() { return check(settings_); }

  static Task<void> check_into(App& app, CheckSettings settings,
                               std::shared_ptr<std::promise<Result<UpdateSnapshot>>> promise) {
    Result<UpdateSnapshot> result = co_await run_update_check(app, std::move(settings));
    promise->set_value(std::move(result));
  }

  UpdateSnapshot snapshot() { return *update_snapshot(app()); }
  std::optional<PreparedUpdate> prepared() { return (*app().updates.fields.lock())->prepared; }
  std::size_t journal(std::string_view event, std::string_view outcome) {
    std::size_t count = 0;
    for (const auto& e : **app().diagnostics.events.lock()) count += e.event == event && e.outcome == outcome;
    return count;
  }
  std::vector<PostedNotice> notices() {
    std::lock_guard<std::mutex> held(notices_mutex_);
    return notices_;
  }

  static testing::TempDir* keys_dir_;
  static testing::MinisignToolKey* tool_;
  CheckSettings settings_;
  std::unique_ptr<testing::FakeBackend> server_;
  std::unique_ptr<testing::FakeUpdateChannel> channel_;
  std::unique_ptr<testing::TestApp> app_;
  std::mutex notices_mutex_;
  std::vector<PostedNotice> notices_;
};

inline const std::string kReleaseBytes = "MZ\x90\x00 an installer of a test release, 0.4.0";
inline constexpr const char* kReleaseRuleText =
    "Cette mise à jour appartient à un autre canal ou possède une destination incorrecte.";
inline constexpr const char* kDownloadText = "Téléchargement refusé ou signature de mise à jour incorrecte.";
inline constexpr const char* kOfflineText = "Le canal de mise à jour est momentanément indisponible.";

}  // namespace kadrel::updates
