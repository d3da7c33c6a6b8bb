// The whole sign-in against the fake back end: the page command, the login window (a fake
// shell), a fake browser that follows the login page's redirect into the loopback listener,
// the token exchange, the session file and the first refresh.
#include <algorithm>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "auth/commands.hpp"
#include "auth/login.hpp"
#include "auth/session_file.hpp"
#include "auth/texts.hpp"
#include "auth_support.hpp"
#include "base/url.hpp"
#include "build_info/texts.hpp"

namespace kadrel::auth {
namespace {

using namespace std::chrono_literals;
using testing::BackendFixture;
using testing::Reply;
using CommandReply = kadrel::Reply;
using testing::eventually;
using testing::fake_browser_login;
using testing::run_task;

class SignInTest : public ::testing::Test, public BackendFixture {
 protected:
  CommandReply begin() { return run_task(*test->runtime, kadrel_begin_login(app())); }
  platform::WindowDescription window() { return test->shell.created().back(); }
  bool has_call(const std::string& call) {
    const auto calls = test->shell.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
};

TEST_F(SignInTest, SignsInThroughTheLoginWindowAndTheLoopbackRedirect) {
  auto started = begin();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->is_null());
  EXPECT_TRUE(fields().pending);
  EXPECT_EQ(fields().generation, 1u);

  const auto login = window();
  EXPECT_EQ(login.label, "tuvik-login-1");
  EXPECT_EQ(login.title, "Connexion Tuvik");
  EXPECT_EQ(login.width, 1100);
  EXPECT_EQ(login.height, 780);
  EXPECT_EQ(login.min_width, 640);
  EXPECT_EQ(login.min_height, 540);
  EXPECT_TRUE(login.permission_set.empty());
  EXPECT_TRUE(login.private_browsing);
  ASSERT_TRUE(login.allow_navigation);
  EXPECT_TRUE(login.allow_navigation(login.page));
  EXPECT_FALSE(login.allow_navigation("https://ailleurs.example/"));

  // The query: exactly the four pairs, in order, no method parameter.
  const auto parsed = url::parse(login.page);
  ASSERT_TRUE(parsed);
  const auto pairs = url::form_parse(parsed->query.value_or(""));
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"client_id", "tuvik-kadrel"}));
  EXPECT_EQ(pairs[1].first, "redirect_uri");
  EXPECT_EQ(pairs[2].first, "state");
  EXPECT_EQ(pairs[3].first, "code_challenge");
  EXPECT_TRUE(login.allow_navigation(pairs[1].second + "?state=x&code=y"));

  const auto browser = fake_browser_login(login.page, server.ca_file().string());
  EXPECT_EQ(browser.error, "");
  EXPECT_EQ(browser.status, 200);
  EXPECT_EQ(browser.body, texts::kLoopbackOkBody);
  ASSERT_TRUE(eventually([&] { return fields().connected; }));

  const auto state = fields();
  EXPECT_TRUE(state.signedIn);
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(state.error);
  ASSERT_TRUE(state.session);
  EXPECT_EQ(state.session->origin, server.origin());
  EXPECT_EQ(state.session->expires, now_seconds() + 28'800);
  EXPECT_TRUE(desktop->token_valid(state.session->token));
  EXPECT_TRUE(std::filesystem::exists(test->data_dir() / "kadrel-session.dpapi"));
  EXPECT_TRUE(eventually([&] { return has_call("emit main kadrel:auth-changed"); }));
  EXPECT_TRUE(has_call("destroy tuvik-login-1"));

  // The token exchange: no bearer, the two headers, the keys in order.
  const auto token = server.requests_to("/api/desktop/v1/auth/token").at(0);
  EXPECT_FALSE(token.header("authorization"));
  EXPECT_EQ(token.header("x-tuvik-kadrel-version"), "0.3.0");
  EXPECT_EQ(token.header("content-type"), "application/json");
  const Json body = Json::parse(token.body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"clientId", "code", "redirectUri", "verifier"}));
  EXPECT_EQ(body["redirectUri"], pairs[1].second);
  // The compatibility request carries none of the program's headers.
  const auto compatibility = server.requests_to("/api/desktop/v1/compatibility").at(0);
  EXPECT_FALSE(compatibility.header("x-tuvik-kadrel-version"));
  EXPECT_FALSE(compatibility.header("authorization"));

  // The saved session comes back at the next start.
  auto again = std::make_unique<testing::TestApp>(testing::TestAppOptions{.backend = server.backend_config(),
                                                                          .now_ms = test->clock.now_unix_ns() / 1'000'000});
  std::filesystem::create_directories(again->data_dir());
  std::filesystem::copy_file(test->data_dir() / "kadrel-session.dpapi", again->data_dir() / "kadrel-session.dpapi");
  EXPECT_EQ(restore_saved_session_report(again->app()), std::nullopt);
  const auto restored = **again->app().auth.account.lock();
  EXPECT_TRUE(restored.signedIn);
  EXPECT_FALSE(restored.connected);
  EXPECT_EQ(restored.session->token, state.session->token);

  // A second sign-in is refused while the session is held.
  auto second = begin();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), texts::kSignOutFirst);
}

TEST_F(SignInTest, CompatibilityRefusalsChangeNothing) {
  server.script("GET", "/api/desktop/v1/compatibility", Reply::json(404, "{}"));
  auto refused = begin();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), build_info::texts::kBackendNotReady);

  // A valid body one byte over the cap; the read stops as soon as it passes it.
  Json big = desktop->compatibility;
  big["pad"] = "";
  const std::size_t base = big.dump().size();
  big["pad"] = std::string(4'097 - base, 'p');
  ASSERT_EQ(big.dump().size(), 4'097u);
  server.script("GET", "/api/desktop/v1/compatibility", Reply::json(200, big.dump()));
  refused = begin();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), build_info::texts::kCompatibilityTooLarge);

  desktop->compatibility["environment"] = "production";
  refused = begin();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), build_info::texts::kForeignEnvironment);

  EXPECT_EQ(fields().generation, 0u);
  EXPECT_FALSE(fields().pending);
  EXPECT_TRUE(test->shell.created().empty());
}

TEST_F(SignInTest, ClosingTheWindowCancelsThePendingSignIn) {
  ASSERT_TRUE(begin());
  auto second = begin();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), texts::kSignInPending);
  EXPECT_EQ(fields().generation, 1u);

  const auto login = window();
  auto cancel = fields().cancel;
  ASSERT_TRUE(cancel);
  login.on_close_requested();
  EXPECT_TRUE(cancel->cancelled());
  EXPECT_FALSE(fields().pending);
  EXPECT_EQ(fields().error, texts::kCancelled);
  EXPECT_EQ(fields().generation, 2u);
  EXPECT_TRUE(has_call("destroy tuvik-login-1"));

  // The next sign-in gets the next generation's window.
  ASSERT_TRUE(begin());
  EXPECT_EQ(window().label, "tuvik-login-3");
  EXPECT_NE(window().page, login.page);
}

// A login window whose navigation guard never reported itself follows no redirect of the back end,
// so its sign-in could never end: it ends at the first such redirect with the window's failure,
// its redirect wait given up, and the journal says it once in a run.
TEST_F(SignInTest, AWindowThatCannotFollowRedirectsEndsTheSignIn) {
  auto journal_entries = [&] {
    int entries = 0;
    for (const auto& event : app().diagnostics.events.lock()->get()) {
      entries += event.event == "LOGIN_NAVIGATION_GUARD" && event.outcome == "UNAVAILABLE";
    }
    return entries;
  };
  for (const std::uint64_t generation : {1u, 2u}) {
    SCOPED_TRACE(generation);
    ASSERT_TRUE(begin());
    ASSERT_EQ(fields().generation, generation * 2 - 1);
    const auto login = window();
    auto cancel = fields().cancel;
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(login.on_unguarded_redirect);
    login.on_unguarded_redirect();
    EXPECT_TRUE(cancel->cancelled()) << "the redirect wait gives up";
    EXPECT_FALSE(fields().pending);
    EXPECT_EQ(fields().error, "La fenêtre Connexion Tuvik n’a pas pu être ouverte.");
    EXPECT_EQ(fields().generation, generation * 2);
    EXPECT_TRUE(has_call("destroy " + login.label));
    EXPECT_EQ(journal_entries(), 1);
    // The wait's own end writes nothing over it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fields().error, "La fenêtre Connexion Tuvik n’a pas pu être ouverte.");
  }
}

TEST_F(SignInTest, ARefusalOnTheLoginPageEndsTheSignIn) {
  desktop->deny_login = true;
  ASSERT_TRUE(begin());
  const auto browser = fake_browser_login(window().page, server.ca_file().string());
  EXPECT_EQ(browser.status, 200);
  ASSERT_TRUE(eventually([&] { return !fields().pending; }));
  EXPECT_EQ(fields().error, texts::kCancelled);
  EXPECT_FALSE(fields().signedIn);
}

TEST_F(SignInTest, AMalformedTokenIsRefusedAndNotRevoked) {
  for (const std::string& token : {std::string(42, 'a'), std::string(44, 'a'), std::string(42, 'a') + "="}) {
    server.script("POST", "/api/desktop/v1/auth/token", Reply::json(200, Json{{"sessionToken", token}}.dump()));
    ASSERT_TRUE(begin());
    fake_browser_login(window().page, server.ca_file().string());
    ASSERT_TRUE(eventually([&] { return !fields().pending; }));
    EXPECT_EQ(fields().error, texts::kTokenIncorrect);
  }
  server.script("POST", "/api/desktop/v1/auth/token", Reply::json(400, R"({"sessionToken":"x"})"));
  ASSERT_TRUE(begin());
  fake_browser_login(window().page, server.ca_file().string());
  ASSERT_TRUE(eventually([&] { return !fields().pending; }));
  EXPECT_EQ(fields().error, texts::kCodeRefused);
  EXPECT_TRUE(server.requests_to("/api/desktop/v1/logout").empty());
  EXPECT_FALSE(fields().signedIn);
}

TEST_F(SignInTest, ATokenThatArrivesAfterTheWindowClosedIsRevoked) {
  auto gate = server.make_gate();
  server.route("POST", "/api/desktop/v1/auth/token", [&, gate](const testing::RecordedRequest&) {
    gate->wait();
    Reply reply = Reply::json(200, Json{{"sessionToken", desktop->issue_token()}}.dump());
    return reply;
  });
  ASSERT_TRUE(begin());
  const auto login = window();
  fake_browser_login(login.page, server.ca_file().string());
  ASSERT_TRUE(gate->wait_waiting(1));
  login.on_close_requested();
  gate->open();
  ASSERT_TRUE(server.wait_for(1, "/api/desktop/v1/logout"));
  const auto logout = server.requests_to("/api/desktop/v1/logout").at(0);
  EXPECT_TRUE(logout.header("authorization")->starts_with("Bearer "));
  EXPECT_TRUE(eventually([&] { return desktop->revoked.size() == 1; }));
  EXPECT_FALSE(fields().signedIn);
  EXPECT_EQ(fields().error, texts::kCancelled);
  EXPECT_FALSE(std::filesystem::exists(test->data_dir() / "kadrel-session.dpapi"));
}

TEST_F(SignInTest, ASessionThatCannotBeSavedIsRevoked) {
  test->protection.fail_protect = true;
  ASSERT_TRUE(begin());
  fake_browser_login(window().page, server.ca_file().string());
  ASSERT_TRUE(server.wait_for(1, "/api/desktop/v1/logout"));
  ASSERT_TRUE(eventually([&] { return !fields().pending; }));
  EXPECT_EQ(fields().error, "La protection " KADREL_SYSTEM_NAME " de cette identité est indisponible.");
  EXPECT_FALSE(fields().session);
}

TEST_F(SignInTest, AWindowThatCannotOpenEndsTheSignIn) {
  test->shell.fail_on("create");
  auto refused = begin();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), texts::kLoginWindowFailed);
  EXPECT_FALSE(fields().pending);
  EXPECT_EQ(fields().error, texts::kLoginWindowFailed);
  EXPECT_EQ(fields().generation, 1u);
}

}  // namespace
}  // namespace kadrel::auth
