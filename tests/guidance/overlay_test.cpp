#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

#include "base/crypto.hpp"
#include "context/permissions.hpp"
#include "engine/enrollment.hpp"
#include "engine/guide_check.hpp"
#include "engine/runtime_state.hpp"
#include "engine/services.hpp"
#include "guidance/commands.hpp"
#include "guidance/authorised_session.hpp"
#include "guidance/frame.hpp"
#include "guidance/overlay.hpp"
#include "guidance/services.hpp"
#include "wiring/commands.hpp"
#include "support/test_app.hpp"

namespace kadrel::guidance {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

const platform::Monitor kFirst{"\\\\.\\DISPLAY1", 0, 0, 2560, 1440, 1.0};
const platform::Monitor kSecond{"\\\\.\\DISPLAY2", -1920, 0, 1920, 1080, 1.25};

// Everything a frame needs to be authorised: a visible main window, an enrollment listed by the
// signed-in account, and an active, consented session with a fresh heartbeat and a grant.
class OverlayTest : public ::testing::Test {
 public:
  OverlayTest() {
    platform::WindowDescription main;
    main.label = "main";
    (void)t.shell.create_window(main);
    t.shell.set_monitors({kFirst, kSecond});
    EXPECT_TRUE(authorise_guidance(t.app(), t.clock));
  }

  GuideFrame frame(std::uint64_t sequence = 1, const platform::Monitor& monitor = kSecond) {
    GuideFrame f;
    f.sessionId = "sess-1";
    f.grantId = "grant-1";
    f.monitorId = display_id(monitor).value();
    f.mode = "GUIDE";
    f.consentRecorded = true;
    f.sequence = sequence;
    f.expiresAtMs = now_unix_ms(t.clock) + 5'000;
    f.items.push_back(GuideItem{"p", GuideItemKind::Arrow, 0.1, 0.2, 0.3, 0.4, {}, {}});
    return f;
  }

  int count(const std::string& call) {
    int n = 0;
    for (const auto& c : t.shell.calls()) n += c == call;
    return n;
  }

  // The outcomes the journal holds for the overlay, in their order.
  std::vector<std::string> overlay_journal() {
    std::vector<std::string> outcomes;
    for (const auto& event : t->diagnostics.events.lock()->get()) {
      if (event.event == "GUIDANCE_OVERLAY") outcomes.push_back(event.outcome);
    }
    return outcomes;
  }

  TestApp t;
};

TEST(DisplayId, DescribesTheMonitorLikeTheWindowingLayer) {
  EXPECT_EQ(monitor_description(kSecond), "Some(\"\\\\\\\\.\\\\DISPLAY2\"):-1920:0:1920:1080:1.25");
  EXPECT_EQ(monitor_description({"", 0, 0, 800, 600, 2.0}), "None:0:0:800:600:2");
  EXPECT_EQ(monitor_description({"a\"b\tc\x01", 0, 0, 1, 1, 1.5}), "Some(\"a\\\"b\\tc\\u{1}\"):0:0:1:1:1.5");
  const std::string id = display_id(kSecond).value();
  EXPECT_EQ(id, "display-" + sha256_hex(as_bytes(monitor_description(kSecond))).value());
  EXPECT_EQ(id.size(), 8u + 64u);
}

TEST_F(OverlayTest, FrameChecksInTheirOrder) {
  EXPECT_TRUE(guide_frame_authorised(t.app(), frame()));
  const std::uint64_t now = now_unix_ms(t.clock);
  struct Case {
    const char* name;
    std::function<void(GuideFrame&)> change;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"expires now", [now](GuideFrame& f) { f.expiresAtMs = now; }, false},
      {"expires now + 1", [now](GuideFrame& f) { f.expiresAtMs = now + 1; }, true},
      {"expires now + 5001", [now](GuideFrame& f) { f.expiresAtMs = now + 5'001; }, false},
      {"mode lower case", [](GuideFrame& f) { f.mode = "guide"; }, false},
      {"no consent", [](GuideFrame& f) { f.consentRecorded = false; }, false},
      {"monitor id 129 bytes", [](GuideFrame& f) { f.monitorId = std::string(129, 'm'); }, false},
      {"grant id empty", [](GuideFrame& f) { f.grantId.clear(); }, false},
      {"64 items", [](GuideFrame& f) { f.items.assign(64, f.items[0]); }, true},
      {"65 items", [](GuideFrame& f) { f.items.assign(65, f.items[0]); }, false},
      {"bad item", [](GuideFrame& f) { f.items[0].x = 2; }, false},
      {"other session", [](GuideFrame& f) { f.sessionId = "sess-2"; }, false},
      {"other grant", [](GuideFrame& f) { f.grantId = "grant-2"; }, false},
  };
  for (const auto& c : cases) {
    GuideFrame f = frame();
    c.change(f);
    EXPECT_EQ(guide_frame_authorised(t.app(), f), c.expected) << c.name;
  }
}

// The overlay asks the engine about the session through the hook the engine installs; until
// then (a folder tested alone, or the wiring not done yet) no frame is authorised.
TEST_F(OverlayTest, SessionPartComesFromTheEngineHook) {
  ASSERT_TRUE(guide_frame_authorised(t.app(), frame()));
  t->hooks.guide_session_authorised = Hooks{}.guide_session_authorised;
  EXPECT_FALSE(guide_frame_authorised(t.app(), frame()));
  engine::install_engine_hooks(t.app());
  EXPECT_TRUE(guide_frame_authorised(t.app(), frame()));
  GuideFrame other = frame();
  other.grantId = "grant-2";
  EXPECT_FALSE(guide_frame_authorised(t.app(), other));
}

TEST_F(OverlayTest, StateOfTheComputerAndSession) {
  struct Case {
    const char* name;
    std::function<void(TestApp&)> change;
  };
  const std::vector<Case> cases = {
      {"main window hidden", [](TestApp& a) { (void)a.shell.hide("main"); }},
      {"signed out", [](TestApp& a) { a->auth.account.lock()->get().session.reset(); }},
      {"device not listed", [](TestApp& a) { a->auth.account.lock()->get().profile = Json{{"devices", Json::array()}}; }},
      {"heartbeat 20001 ms old", [](TestApp& a) { a.clock.advance_ms(20'001); }},
      {"capture paused", [](TestApp& a) { a->capture.capturePaused.lock()->get() = true; }},
      {"stopped locally", [](TestApp& a) { a->capture.stoppedSessionId.lock()->get() = "sess-1"; }},
      {"no guidance consent", [](TestApp& a) { a->remote.runtime.lock()->get().session->guidanceConsentedAtMs.reset(); }},
      {"no grant", [](TestApp& a) { a->remote.runtime.lock()->get().session->guidanceGrantId.reset(); }},
      {"runtime poisoned", [](TestApp& a) { a->remote.runtime.poison(); }},
      {"role poisoned", [](TestApp& a) { a->capture.role.poison(); }},
  };
  for (const auto& c : cases) {
    struct Fresh : OverlayTest {
      void TestBody() override {}
    } fresh;
    ASSERT_TRUE(guide_frame_authorised(fresh.t.app(), fresh.frame())) << c.name;
    c.change(fresh.t);
    const GuideFrame f = fresh.frame();
    EXPECT_FALSE(guide_frame_authorised(fresh.t.app(), f)) << c.name;
  }
}

TEST_F(OverlayTest, ShowsOnTheFramesMonitorOnceThePageHasPaintedIt) {
  ASSERT_TRUE(sync_guidance_overlay(t.app(), frame(2)));
  auto created = t.shell.created();
  ASSERT_EQ(created.back().label, "guidance-overlay");
  const auto& overlay = created.back();
  EXPECT_EQ(overlay.page, "index.html?overlay=guide");
  EXPECT_EQ(overlay.title, "Tuvik · Guide");
  EXPECT_FALSE(overlay.visible);
  EXPECT_FALSE(overlay.decorations);
  EXPECT_TRUE(overlay.transparent && overlay.always_on_top && overlay.skip_taskbar && overlay.unmanaged);
  EXPECT_FALSE(overlay.focusable);
  EXPECT_EQ(overlay.permission_set, "guidance");
  EXPECT_EQ(count("position guidance-overlay -1920,0"), 1);
  EXPECT_EQ(count("size guidance-overlay 1920x1080"), 1);
  // The page is not ready yet: the frame waits for it, stored, not counted as shown; the window
  // waits for its page's paint of it.
  EXPECT_TRUE(t->guidance.frame.lock()->get());
  EXPECT_FALSE(t->guidance.shownKey.lock()->get());
  EXPECT_EQ(t.shell.awaited_frame("guidance-overlay"), Json::array({"sess-1", "grant-1", 2}));
  EXPECT_TRUE(t.shell.events().empty());

  // The page becomes ready: the core hands it the frame.
  t.shell.page_listen("guidance-overlay", "tuvik-guidance");
  ASSERT_TRUE(testing::eventually(5s, [&] { return !t.shell.events().empty(); }));
  EXPECT_EQ(t.shell.awaited_frame("guidance-overlay"), Json::array({"sess-1", "grant-1", 2}));
  ASSERT_TRUE(t->guidance.shownKey.lock()->get());
  EXPECT_EQ(t->guidance.shownKey.lock()->get()->sequence, 2u);
  auto events = t.shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back().label, "guidance-overlay");
  EXPECT_EQ(events.back().payload["sequence"], 2);
  EXPECT_EQ(count("show guidance-overlay"), 0) << "only the page's paint report shows it";
  EXPECT_FALSE(t.shell.mirror().get("guidance-overlay")->visible);
  ASSERT_TRUE(t.shell.page_painted("guidance-overlay"));
  EXPECT_TRUE(t.shell.mirror().get("guidance-overlay")->visible);

  // The same or a lower sequence of that grant changes nothing; another grant shows at once.
  const auto before = t.shell.calls().size();
  EXPECT_TRUE(sync_guidance_overlay(t.app(), frame(2)));
  EXPECT_TRUE(sync_guidance_overlay(t.app(), frame(1)));
  EXPECT_EQ(t.shell.calls().size(), before);
  t->remote.runtime.lock()->get().session->guidanceGrantId = "grant-0";
  GuideFrame other = frame(1, kFirst);
  other.grantId = "grant-0";
  EXPECT_TRUE(sync_guidance_overlay(t.app(), other));
  EXPECT_EQ(count("position guidance-overlay 0,0"), 1);
  EXPECT_EQ(count("create guidance-overlay"), 1) << "the window is reused";
  EXPECT_EQ(t.shell.awaited_frame("guidance-overlay"), Json::array({"sess-1", "grant-0", 1}));
  for (const auto& e : t.shell.events()) EXPECT_NE(e.label, "main") << "the main window never gets the frame";
}

// A page that starts listening is a new document, which has drawn nothing: its web process
// ended and the shell loaded it again. It gets the stored frame although that frame counts as
// shown, while the frame is authorised; a frame no longer authorised is cleared instead, the key
// kept.
TEST_F(OverlayTest, APageLoadedAgainGetsTheFrameShownWhileItIsAuthorised) {
  for (const bool expired : {false, true}) {
    struct Fresh : OverlayTest {
      void TestBody() override {}
    } fresh;
    auto& shell = fresh.t.shell;
    ASSERT_TRUE(sync_guidance_overlay(fresh.t.app(), fresh.frame(3)));
    shell.page_listen("guidance-overlay", "tuvik-guidance");
    ASSERT_TRUE(testing::eventually(5s, [&] { return shell.events().size() == 1; }));
    ASSERT_TRUE(shell.page_painted("guidance-overlay"));
    ASSERT_TRUE(shell.awaited_frame("guidance-overlay").is_null());

    if (expired) fresh.t.clock.advance_ms(5'000);
    shell.page_listen("guidance-overlay", "tuvik-guidance");
    if (!expired) {
      ASSERT_TRUE(testing::eventually(5s, [&] { return shell.events().size() == 2; }));
      EXPECT_EQ(shell.events().back().payload["sequence"], 3);
      EXPECT_EQ(shell.awaited_frame("guidance-overlay"), Json::array({"sess-1", "grant-1", 3}));
      const auto before = shell.calls().size();
      EXPECT_TRUE(sync_guidance_overlay(fresh.t.app(), fresh.frame(3)));
      EXPECT_EQ(shell.calls().size(), before) << "the key rule holds for the engine's frames";
    } else {
      ASSERT_TRUE(testing::eventually(5s, [&] { return fresh.count("hide guidance-overlay") == 1; }));
      EXPECT_FALSE(fresh.t->guidance.frame.lock()->get());
      EXPECT_TRUE(shell.awaited_frame("guidance-overlay").is_null());
      EXPECT_EQ(shell.events().back().payload, Json(nullptr)) << "told to draw nothing";
    }
    ASSERT_TRUE(fresh.t->guidance.shownKey.lock()->get());
    EXPECT_EQ(fresh.t->guidance.shownKey.lock()->get()->sequence, 3u);
  }
}

// A frame received while the page loads counts as shown only once a ready page has it: published
// again meanwhile, it is tried again; a page ready within the frame's life draws it, a page ready
// after its end draws nothing.
TEST_F(OverlayTest, AFrameReceivedBeforeThePageIsReadyIsHandedWhenItBecomesReady) {
  for (const bool expired : {false, true}) {
    struct Fresh : OverlayTest {
      void TestBody() override {}
    } fresh;
    ASSERT_TRUE(sync_guidance_overlay(fresh.t.app(), fresh.frame(4)));
    ASSERT_TRUE(sync_guidance_overlay(fresh.t.app(), fresh.frame(4)));
    EXPECT_EQ(fresh.count("size guidance-overlay 1920x1080"), 2) << "not skipped: never handed";
    if (expired) fresh.t.clock.advance_ms(5'000);
    fresh.t.shell.page_listen("guidance-overlay", "tuvik-guidance");
    if (!expired) {
      ASSERT_TRUE(testing::eventually(5s, [&] { return fresh.t->guidance.shownKey.lock()->get().has_value(); }));
      EXPECT_EQ(fresh.t.shell.events().size(), 1u);
      const auto before = fresh.t.shell.calls().size();
      EXPECT_TRUE(sync_guidance_overlay(fresh.t.app(), fresh.frame(4)));
      EXPECT_EQ(fresh.t.shell.calls().size(), before) << "handed: the key rule holds";
    } else {
      ASSERT_TRUE(testing::eventually(5s, [&] { return fresh.count("hide guidance-overlay") == 1; }));
      EXPECT_FALSE(fresh.t->guidance.frame.lock()->get());
      EXPECT_FALSE(fresh.t->guidance.shownKey.lock()->get());
      EXPECT_TRUE(fresh.t.shell.awaited_frame("guidance-overlay").is_null());
    }
  }
}

// On a Wayland display without XWayland no window can be placed: every frame is refused, the
// journal says so once, and nothing is built.
TEST_F(OverlayTest, ADesktopThatCannotPlaceWindowsRefusesFramesWithOneJournalEntry) {
  t.shell.set_places_windows(false);
  EXPECT_EQ(sync_guidance_overlay(t.app(), frame(1)).error(),
            "Cet affichage ne permet pas de placer le guide au-dessus des fenêtres.");
  EXPECT_FALSE(sync_guidance_overlay(t.app(), frame(2)));
  EXPECT_EQ(count("create guidance-overlay"), 0);
  EXPECT_FALSE(t->guidance.frame.lock()->get());
  EXPECT_EQ(overlay_journal(), std::vector<std::string>{"UNAVAILABLE"});
}

// An X server the overlay cannot draw on (no SHAPE extension, no visual it writes), which the
// shell finds once the overlay's link to it is made: a frame stored before is not handed to the
// page once it is ready, every frame is refused with the overlay's sentence and cleared, and the
// journal says so once, as where no window can be placed.
TEST_F(OverlayTest, AScreenThatCanShowNoPictureRefusesFramesWithOneJournalEntry) {
  ASSERT_TRUE(sync_guidance_overlay(t.app(), frame(1)));  // stored; the page is not ready yet
  t.shell.set_screen_unusable("guidance-overlay", true);
  t.shell.page_listen("guidance-overlay", "tuvik-guidance");
  ASSERT_TRUE(testing::eventually(5s, [&] { return count("hide guidance-overlay") == 1; }));
  EXPECT_FALSE(t->guidance.frame.lock()->get()) << "cleared, not handed";
  EXPECT_TRUE(t.shell.awaited_frame("guidance-overlay").is_null());
  for (const std::uint64_t sequence : {2u, 3u}) {
    EXPECT_EQ(sync_guidance_overlay(t.app(), frame(sequence)).error(), "Indications visuelles indisponibles.");
    EXPECT_FALSE(t->guidance.frame.lock()->get()) << "cleared";
    EXPECT_TRUE(t.shell.awaited_frame("guidance-overlay").is_null()) << "nothing awaited";
  }
  for (const auto& event : t.shell.events()) EXPECT_TRUE(event.payload.is_null()) << "no frame handed to the page";
  EXPECT_EQ(overlay_journal(), std::vector<std::string>{"UNAVAILABLE"});
}

// An overlay whose page ended again and again, which the shell no longer loads, draws nothing:
// every frame is refused with the overlay's sentence for the rest of the session, and cleared;
// the next session's preparation makes the overlay again, the same session's does not.
TEST_F(OverlayTest, AnOverlayWhosePageStoppedRefusesFramesUntilTheNextSession) {
  prepare_guidance_overlay(t.app(), "sess-1");
  ASSERT_EQ(count("create guidance-overlay"), 1);
  t.shell.set_page_stopped("guidance-overlay", true);
  for (const std::uint64_t sequence : {1u, 2u}) {
    EXPECT_EQ(sync_guidance_overlay(t.app(), frame(sequence)).error(), "Indications visuelles indisponibles.");
    EXPECT_FALSE(t->guidance.frame.lock()->get()) << "cleared";
    EXPECT_TRUE(t.shell.awaited_frame("guidance-overlay").is_null()) << "nothing awaited";
  }
  EXPECT_EQ(count("hide guidance-overlay"), 2);
  prepare_guidance_overlay(t.app(), "sess-1");
  EXPECT_EQ(count("create guidance-overlay"), 1) << "not made again in a loop";
  prepare_guidance_overlay(t.app(), "sess-2");
  EXPECT_EQ(count("destroy guidance-overlay"), 1);
  EXPECT_EQ(count("create guidance-overlay"), 2) << "made again for the next session";
  EXPECT_FALSE(t.shell.page_stopped("guidance-overlay"));
  prepare_guidance_overlay(t.app(), "sess-3");
  EXPECT_EQ(count("create guidance-overlay"), 2) << "a page that runs is kept";
  EXPECT_TRUE(sync_guidance_overlay(t.app(), frame(3)));
}

// The watch sleeps while no frame is stored and wakes when one is: an expiring frame is still
// cleared.
TEST_F(OverlayTest, TheWatchWakesForAStoredFrameAndClearsItAtItsExpiry) {
  t->runtime.spawn(watch_guidance_monitor(t.app()));
  std::this_thread::sleep_for(150ms);  // the watch is waiting by now
  ASSERT_TRUE(sync_guidance_overlay(t.app(), frame(1)));
  t.clock.advance_ms(5'000);
  EXPECT_TRUE(testing::eventually(5s, [&] { return !t->guidance.frame.lock()->get(); }));
  EXPECT_EQ(count("hide guidance-overlay"), 1);
}

TEST_F(OverlayTest, FailedStepsClearAndTheKeyDecidesTheRetry) {
  t.shell.fail_on("ignore-cursor");
  auto refused = sync_guidance_overlay(t.app(), frame(1));
  EXPECT_EQ(refused.error(), "Guide sans interaction indisponible.");
  EXPECT_FALSE(t->guidance.frame.lock()->get());
  EXPECT_FALSE(t->guidance.shownKey.lock()->get()) << "the same frame is tried again";
  GuideFrame unknown = frame(1);
  unknown.monitorId = display_id(kSecond).value();
  for (auto& c : unknown.monitorId) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(sync_guidance_overlay(t.app(), unknown).error(), "L’écran sélectionné n’est plus disponible.");
}

TEST_F(OverlayTest, AFrameHandedButNotDeliveredIsNotTriedAgain) {
  ASSERT_TRUE(sync_guidance_overlay(t.app(), frame(1)));  // builds the window; its page loads
  t.shell.fail_on("show-when-painted");
  t.shell.page_listen("guidance-overlay", "tuvik-guidance");
  ASSERT_TRUE(testing::eventually(5s, [&] { return count("hide guidance-overlay") == 1; }));
  EXPECT_TRUE(t->guidance.shownKey.lock()->get());
  EXPECT_FALSE(t->guidance.frame.lock()->get());
  const auto before = t.shell.calls().size();
  EXPECT_TRUE(sync_guidance_overlay(t.app(), frame(1)));
  EXPECT_EQ(t.shell.calls().size(), before);
}

TEST_F(OverlayTest, WatchClearsOnlyTheFrameItExamined) {
  ASSERT_TRUE(sync_guidance_overlay(t.app(), frame(1)));
  const GuideFrame examined = *t->guidance.frame.lock()->get();
  // A newer frame is stored between the watch's check and its clear.
  ASSERT_TRUE(sync_guidance_overlay(t.app(), frame(2)));
  clear_guidance_overlay_if_current(t.app(), examined);
  ASSERT_TRUE(t->guidance.frame.lock()->get());
  EXPECT_EQ(t->guidance.frame.lock()->get()->sequence, 2u);
  const GuideFrame current = *t->guidance.frame.lock()->get();
  clear_guidance_overlay_if_current(t.app(), current);
  EXPECT_FALSE(t->guidance.frame.lock()->get());
}

TEST_F(OverlayTest, WatchClearsWhenTheMonitorChangesOrTheWindowHides) {
  ASSERT_TRUE(sync_guidance_overlay(t.app(), frame(1)));
  t.shell.page_listen("guidance-overlay", "tuvik-guidance");
  ASSERT_TRUE(testing::eventually(5s, [&] { return t->guidance.shownKey.lock()->get().has_value(); }));
  check_guidance_monitor(t.app());
  EXPECT_TRUE(t->guidance.frame.lock()->get()) << "nothing changed";
  platform::Monitor rescaled = kSecond;
  rescaled.scale = 1.5;
  t.shell.set_monitors({kFirst, rescaled});
  check_guidance_monitor(t.app());
  EXPECT_FALSE(t->guidance.frame.lock()->get());
  EXPECT_EQ(count("hide guidance-overlay"), 1);
  // The same frame published again is not shown again; a higher sequence is.
  t.shell.set_monitors({kFirst, kSecond});
  EXPECT_TRUE(sync_guidance_overlay(t.app(), frame(1)));
  EXPECT_FALSE(t->guidance.frame.lock()->get());
  ASSERT_TRUE(sync_guidance_overlay(t.app(), frame(3)));
  (void)t.shell.hide("main");
  check_guidance_monitor(t.app());
  EXPECT_FALSE(t->guidance.frame.lock()->get());
}

TEST_F(OverlayTest, SnapshotRepliesTheAuthorisedFrameOnlyToTheOverlay) {
  auto empty = guidance_snapshot(t.app());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());
  ASSERT_TRUE(sync_guidance_overlay(t.app(), frame(1)));
  auto shown = guidance_snapshot(t.app());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->begin().key(), "sessionId");
  EXPECT_EQ((*shown)["sequence"], 1);

  // The bridge knows the caller from its window: the main window is refused whatever it sends.
  for (const auto& [window, allowed] : {std::pair{"guidance-overlay", true}, {"main", false}}) {
    auto responder = std::make_shared<CapturingResponder>();
    CommandCall call{"guidance_snapshot", Json{{"window", "guidance-overlay"}, {"label", "guidance-overlay"}},
                     window, std::make_shared<OnceResponder>(responder)};
    bridge_invoke(t.app(), std::move(call));
    ASSERT_TRUE(responder->wait(std::chrono::seconds(5)));
    EXPECT_EQ(responder->resolved().has_value(), allowed) << window;
  }

  t->guidance.frame.poison();
  EXPECT_EQ(guidance_snapshot(t.app()).error(), "Guide indisponible.");
}

TEST_F(OverlayTest, AClearLeavesNothingDrawn) {
  ASSERT_TRUE(sync_guidance_overlay(t.app(), frame(1)));
  t.shell.page_listen("guidance-overlay", "tuvik-guidance");
  ASSERT_TRUE(testing::eventually(5s, [&] { return t->guidance.shownKey.lock()->get().has_value(); }));
  clear_guidance_overlay(t.app());
  EXPECT_TRUE(t.shell.awaited_frame("guidance-overlay").is_null()) << "a late paint report shows nothing";
  EXPECT_FALSE(t.shell.page_painted("guidance-overlay"));
  EXPECT_TRUE(t.shell.events().back().payload.is_null());
  EXPECT_EQ(t.shell.calls().back(), "hide guidance-overlay");
}

TEST_F(OverlayTest, SnapshotOfAnExpiredFrameClearsTheOverlay) {
  ASSERT_TRUE(sync_guidance_overlay(t.app(), frame(1)));
  t.clock.advance_ms(5'000);
  auto reply = guidance_snapshot(t.app());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_FALSE(t->guidance.frame.lock()->get());
  EXPECT_EQ(t.shell.calls().back(), "hide guidance-overlay");
}

}  // namespace
}  // namespace kadrel::guidance
