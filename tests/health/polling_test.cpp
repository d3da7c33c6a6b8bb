#include <deque>

#include <gtest/gtest.h>

#include "health/polling.hpp"
#include "app/health_records.hpp"
#include "health_support.hpp"
#include "support/test_app.hpp"

namespace kadrel::health {
namespace {

using kadrel::testing::journal;
using kadrel::testing::run_task;
using kadrel::testing::sign_in;
using kadrel::testing::sign_out;
using kadrel::testing::TestApp;

Json item(const std::string& id, Json read_at = nullptr) {
  Json n = Json::object();
  n["id"] = id;
  n["title"] = "Titre " + id;
  n["message"] = "Message";
  n["section"] = "Assistance";
  n["type"] = "INFORMATION";
  n["readAt"] = read_at;
  return n;
}

Json reply(std::vector<Json> items) {
  Json r = Json::object();
  r["notifications"] = Json::array();
  for (auto& i : items) r["notifications"].push_back(std::move(i));
  return r;
}

struct Poller {
  TestApp t;
  PollState state;
  PollDeps deps;
  std::deque<Result<Json>> fetches;
  std::function<void()> during_fetch;
  std::vector<std::string> reports;
  bool fail_reports = false;

  Poller() {
    deps.fetch = [this](App&) -> Task<Result<Json>> {
      if (during_fetch) during_fetch();
      Result<Json> next = fail("Connectez-vous avec Tuvik ID.");
      if (!fetches.empty()) {
        next = fetches.front();
        fetches.pop_front();
      }
      co_return next;
    };
    deps.report_read = [this](App&, const std::string& id) -> Task<Status> {
      reports.push_back(id);
      if (fail_reports) co_return fail("Tuvik est injoignable. Aucune action n’est confirmée.");
      co_return ok();
    };
  }
  bool cycle() { return run_task(*t.runtime, poll_cycle(t.app(), state, deps)); }
  std::vector<Notice> notices() { return (*t->health.center.lock())->entries; }
};

TEST(PollingSchedule, Waits) {
  EXPECT_EQ(poll_wait_ticks(true, 0), 9u);
  const std::pair<std::uint32_t, std::uint32_t> table[] = {{1, 18}, {2, 36}, {3, 72}, {4, 144}, {5, 144}, {UINT32_MAX, 144}};
  for (const auto& [failures, ticks] : table) EXPECT_EQ(poll_wait_ticks(false, failures), ticks) << failures;
}

TEST(Polling, SignedOutFailuresCountUp) {
  Poller p;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_FALSE(p.cycle());
    EXPECT_EQ(p.state.failureCount, static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(journal(p.t.app()).back(), "NOTIFICATION_POLL RETRY");
  p.state.failureCount = UINT32_MAX;
  p.cycle();
  EXPECT_EQ(p.state.failureCount, UINT32_MAX);
}

TEST(Polling, UnreadNotificationsBecomeNoticesInTheBackEndsOrder) {
  Poller p;
  sign_in(p.t.app(), "u1");
  p.state.failureCount = 3;
  p.fetches.push_back(reply({item("a"), item("b"), item("read", "2024-01-01"), item(std::string(101, 'x')),
                             [] {
                               Json n = item("no-read-at");
                               n.erase("readAt");
                               return n;
                             }(),
                             [] {
                               Json n = item("x");
                               n["id"] = 5;
                               return n;
                             }(),
                             Json("not an object")}));
  EXPECT_TRUE(p.cycle());
  EXPECT_EQ(p.state.failureCount, 0u);
  auto notices = p.notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].backendId, "a");
  EXPECT_EQ(notices[1].backendId, "b");
  EXPECT_EQ(notices[0].ownerUserId, "u1");
  EXPECT_EQ(notices[0].section, "Assistance");
  EXPECT_TRUE((*p.t->health.center.lock())->cooldowns.contains("backend:a"));
  EXPECT_EQ(journal(p.t.app()).back(), "NOTIFICATION_POLL OK");
  // Listed again as unread: refused by its key for seven days, then posted anew.
  p.fetches.push_back(reply({item("a")}));
  p.cycle();
  EXPECT_EQ(p.notices().size(), 2u);
  p.t.clock.advance_ms(604'800'000);
  p.fetches.push_back(reply({item("a")}));
  p.cycle();
  EXPECT_EQ(p.notices().size(), 3u);
}

TEST(Polling, RepliesThatPostNothing) {
  std::vector<Json> fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one.push_back(item("n" + std::to_string(i)));
  const Json replies[] = {reply(fifty_one), reply({}), Json::array(), Json::parse(R"({"other":[]})"),
                          Json::parse(R"({"notifications":{}})")};
  for (const auto& r : replies) {
    Poller p;
    sign_in(p.t.app(), "u1");
    p.state.failureCount = 2;
    p.fetches.push_back(r);
    EXPECT_TRUE(p.cycle());
    EXPECT_TRUE(p.notices().empty()) << r.dump().substr(0, 60);
    EXPECT_EQ(p.state.failureCount, 0u);
  }
}

TEST(Polling, NoUserOrAChangeOfAccountDropsTheReply) {
  {
    Poller p;  // the fetch succeeds before any profile is known
    p.state.failureCount = 2;
    p.fetches.push_back(reply({item("a")}));
    EXPECT_TRUE(p.cycle());
    EXPECT_TRUE(p.notices().empty());
    EXPECT_EQ(p.state.failureCount, 2u);
    EXPECT_EQ(journal(p.t.app()).back(), "NOTIFICATION_POLL OK");
  }
  {
    Poller p;
    sign_in(p.t.app(), "u1");
    p.during_fetch = [&p] { sign_in(p.t.app(), "u2"); };
    p.fetches.push_back(reply({item("a")}));
    p.cycle();
    EXPECT_TRUE(p.notices().empty());
  }
  {
    Poller p;
    sign_in(p.t.app(), "u1");
    p.during_fetch = [&p] { sign_out(p.t.app()); };
    p.fetches.push_back(reply({item("a")}));
    p.cycle();
    EXPECT_TRUE(p.notices().empty());
  }
}

TEST(Polling, ReadReports) {
  Poller p;
  sign_in(p.t.app(), "u1");
  p.fetches.push_back(reply({item("a"), item("b")}));
  p.cycle();
  {
    auto center = p.t->health.center.lock();
    for (auto& n : (*center)->entries) n.read = true;
    // A notice of another account is never reported.
    (*center)->entries.push_back(Notice{"x", "T", "", std::string("c"), std::string("u9"), false, "Accueil", 1, true});
  }
  p.fail_reports = true;
  p.fetches.push_back(fail("Tuvik est injoignable. Aucune action n’est confirmée."));
  EXPECT_FALSE(p.cycle());
  EXPECT_EQ(p.reports, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(journal(p.t.app()).back(), "NOTIFICATION_POLL RETRY");
  p.fail_reports = false;
  p.cycle();
  EXPECT_EQ(p.reports.size(), 4u);
  for (const auto& n : p.notices()) EXPECT_EQ(n.readSynced, n.backendId != "c") << *n.backendId;
  p.cycle();
  EXPECT_EQ(p.reports.size(), 4u) << "synchronised notices are not reported again";
}

TEST(Polling, ReportSkippedWhenTheAccountChanges) {
  Poller p;
  sign_in(p.t.app(), "u1");
  p.fetches.push_back(reply({item("a")}));
  p.cycle();
  (*p.t->health.center.lock())->entries[0].read = true;
  p.during_fetch = [&p] { sign_in(p.t.app(), "u2"); };
  p.cycle();
  EXPECT_TRUE(p.reports.empty());
}

}  // namespace
}  // namespace kadrel::health
