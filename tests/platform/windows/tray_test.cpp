// The tray icon and its balloons on Windows. Wine offers a taskbar only on a display; without
// one, the tests skip.
#include <windows.h>

#include <shellapi.h>

#include <commctrl.h>

#include <gtest/gtest.h>

#include <optional>

#include "platform/windows/notifier.hpp"
#include "platform/windows/tray.hpp"
#include "platform/windows/ui_thread.hpp"
#include "platform/windows/wide.hpp"
#include "support.hpp"

namespace kadrel::platform::windows_desktop {
namespace {

TrayDescription description() {
  TrayDescription tray;
  tray.id = "tuvik-kadrel";
  tray.tooltip = "Tuvik Kadrel Recette";
  tray.menu = {
      {"title", "Tuvik Kadrel Recette", false, false},
      {"", "", true, true},
      {"open", "Ouvrir Tuvik Kadrel Recette", true, false},
      {"notifications", "Notifications", true, false},
      {"updates", "Vérifier les mises à jour", true, false},
      {"", "", true, true},
      {"quit", "Quitter Tuvik Kadrel", true, false},
  };
  RgbaImage image;
  image.width = 16;
  image.height = 16;
  image.pixels.assign(16 * 16 * 4, 0xFF);
  tray.image = image;
  return tray;
}

constexpr const char* kNoTaskbar = "this Wine session has no taskbar (no display): the tray cannot be shown";

bool taskbar_present() { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }

// The text of the balloon the notification area shows: Wine's Explorer draws it as a balloon
// tooltip window of its own process. Nothing when none is shown.
std::optional<std::wstring> shown_balloon_text() {
  struct Search {
    DWORD own = ::GetCurrentProcessId();
    std::optional<std::wstring> text;
  } search;
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& found = *reinterpret_cast<Search*>(data);
        wchar_t type[64] = {};
        DWORD process = 0;
        ::GetWindowThreadProcessId(window, &process);
        if (process == found.own || !::IsWindowVisible(window) || ::GetClassNameW(window, type, 64) == 0 ||
            std::wstring_view(type) != TOOLTIPS_CLASSW || (::GetWindowLongW(window, GWL_STYLE) & TTS_BALLOON) == 0) {
          return TRUE;
        }
        wchar_t text[300] = {};
        DWORD_PTR copied = 0;
        if (::SendMessageTimeoutW(window, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG,
                                  2000, &copied) != 0) {
          found.text = text;
        }
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.text;
}

// Under Wine: waits until the notification area shows the balloon with this text (Explorer
// draws a balloon two seconds after it was handed over). Elsewhere there is no such window to
// read, and the wait holds at once.
bool shows_balloon(const std::wstring& text) {
  if (!test::windows::under_wine()) return true;
  return test::windows::pump_messages_until([&] { return shown_balloon_text() == text; }, std::chrono::seconds(20));
}

// What the system sends the icon's window for one of its balloon events.
void balloon_event(HWND window, UINT event) { ::SendMessageW(window, kTrayCallbackMessage, 0, MAKELPARAM(event, 1)); }

class TrayIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(adopt_ui_thread());
    if (!taskbar_present()) GTEST_SKIP() << kNoTaskbar;
    auto built = tray.build(description(), [this](std::string id) { chosen.push_back(std::move(id)); },
                            [this] { ++left_clicks; });
    ASSERT_TRUE(built) << built.error();
  }
  WindowsTray tray;
  std::vector<std::string> chosen;
  int left_clicks = 0;
};

TEST_F(TrayIcon, IsBuiltWithTooltipAndAnswersTheReleasedLeftButtonOnly) {
  EXPECT_TRUE(tray.exists("tuvik-kadrel"));
  EXPECT_FALSE(tray.exists("other"));
  EXPECT_TRUE(tray.set_tooltip("tuvik-kadrel", "Tuvik Kadrel Recette — Assistance Tuvik en cours"));
  EXPECT_FALSE(tray.set_tooltip("other", "x"));
  EXPECT_FALSE(tray.build(description(), nullptr, nullptr)) << "a second icon with the same id";

  HWND window = tray.window("tuvik-kadrel");
  ASSERT_NE(window, nullptr);
  for (UINT event : {WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_LBUTTONDBLCLK, WM_MBUTTONUP}) {
    ::SendMessageW(window, kTrayCallbackMessage, 0, MAKELPARAM(event, 1));
  }
  EXPECT_EQ(left_clicks, 0);
  ::SendMessageW(window, kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONUP, 1));
  EXPECT_EQ(left_clicks, 1);
  EXPECT_TRUE(chosen.empty());

}

TEST_F(TrayIcon, IsAddedAgainWhenTheTaskbarIsCreatedAgain) {
  HWND window = tray.window("tuvik-kadrel");
  // What a restarted Explorer does: the icon is gone from the taskbar ...
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  ASSERT_TRUE(::Shell_NotifyIconW(NIM_DELETE, &data));
  EXPECT_FALSE(tray.set_tooltip("tuvik-kadrel", "Tuvik Kadrel Recette"));
  // ... and every top-level window hears that the taskbar is back.
  ::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(tray.set_tooltip("tuvik-kadrel", "Tuvik Kadrel Recette"));
}

// Presses keys in the menu the icon opens, from a timer of the menu's own modal loop.
std::vector<WPARAM> keys_to_press;
void CALLBACK press_keys(HWND window, UINT, UINT_PTR timer, DWORD) {
  ::KillTimer(window, timer);
  for (WPARAM key : keys_to_press) {
    ::PostMessageW(window, WM_KEYDOWN, key, 0);
    ::PostMessageW(window, WM_KEYUP, key, 0xC0000000);
  }
}

TEST_F(TrayIcon, RightClickOpensTheMenuAndAChoiceReachesTheHandler) {
  HWND window = tray.window("tuvik-kadrel");
  struct Case {
    std::vector<WPARAM> keys;
    std::vector<std::string> chosen;
  };
  const Case cases[] = {
      {{VK_ESCAPE}, {}},
      {{VK_DOWN, VK_DOWN, VK_RETURN}, {"open"}},
  };
  for (const auto& c : cases) {
    chosen.clear();
    keys_to_press = c.keys;
    ::SetTimer(window, 1, 300, press_keys);
    ::SendMessageW(window, kTrayCallbackMessage, MAKEWPARAM(10, 10), MAKELPARAM(WM_CONTEXTMENU, 1));
    EXPECT_EQ(chosen, c.chosen) << c.keys.size() << " keys";
  }
  EXPECT_EQ(left_clicks, 0);
}

TEST_F(TrayIcon, MenuFollowsTheDescription) {
  HMENU menu = tray.build_menu("tuvik-kadrel");
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(::GetMenuItemCount(menu), 7);
  struct Expected {
    int position;
    bool separator;
    bool disabled;
    const wchar_t* label;
  };
  const Expected expected[] = {
      {0, false, true, L"Tuvik Kadrel Recette"}, {1, true, false, L""},
      {2, false, false, L"Ouvrir Tuvik Kadrel Recette"}, {4, false, false, L"Vérifier les mises à jour"},
      {5, true, false, L""}, {6, false, false, L"Quitter Tuvik Kadrel"},
  };
  for (const auto& e : expected) {
    const UINT state = ::GetMenuState(menu, static_cast<UINT>(e.position), MF_BYPOSITION);
    EXPECT_EQ((state & MF_SEPARATOR) != 0, e.separator) << e.position;
    if (e.separator) continue;
    EXPECT_EQ((state & MF_GRAYED) != 0, e.disabled) << e.position;
    wchar_t label[128] = {};
    ::GetMenuStringW(menu, static_cast<UINT>(e.position), label, 128, MF_BYPOSITION);
    EXPECT_STREQ(label, e.label) << e.position;
  }
  ::DestroyMenu(menu);
}

TEST_F(TrayIcon, BalloonIsShownAndItsClickRunsOnce) {
  BalloonNotifier notifier(tray, "tuvik-kadrel");
  int clicks = 0;
  auto shown = notifier.show({"Tuvik Kadrel Recette", "Une mise à jour est disponible."}, [&] { ++clicks; });
  ASSERT_TRUE(shown) << shown.error();
  HWND window = tray.window("tuvik-kadrel");
  ::SendMessageW(window, kTrayCallbackMessage, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
  ::SendMessageW(window, kTrayCallbackMessage, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
  EXPECT_EQ(clicks, 1);

  // A balloon that timed out forgets its click.
  ASSERT_TRUE(notifier.show({"Titre", ""}, [&] { ++clicks; }));
  ::SendMessageW(window, kTrayCallbackMessage, 0, MAKELPARAM(NIN_BALLOONTIMEOUT, 1));
  ::SendMessageW(window, kTrayCallbackMessage, 0, MAKELPARAM(NIN_BALLOONUSERCLICK, 1));
  EXPECT_EQ(clicks, 1);

  BalloonNotifier nowhere(tray, "other");
  EXPECT_EQ(nowhere.show({"t", "b"}, nullptr).error(), kNotificationFailed);
}

TEST_F(TrayIcon, EachBalloonsClickOpensItsOwnNoticeEvenAfterNewerOnes) {
  BalloonNotifier notifier(tray, "tuvik-kadrel");
  std::vector<std::string> opened;
  auto opens = [&opened](std::string id) { return [&opened, id] { opened.push_back(id); }; };
  ASSERT_TRUE(notifier.show({"Tuvik Kadrel Recette", "Première notice"}, opens("n1")));
  ASSERT_TRUE(notifier.show({"Tuvik Kadrel Recette", "Deuxième notice"}, opens("n2")));
  ASSERT_TRUE(notifier.show({"Tuvik Kadrel Recette", "Troisième notice"}, opens("n3")));
  // The newer ones wait: the balloon on screen is still the first one, and its click is its own.
  EXPECT_TRUE(shows_balloon(L"Première notice")) << "a newer balloon took the place of the one on screen";
  HWND window = tray.window("tuvik-kadrel");
  balloon_event(window, NIN_BALLOONSHOW);
  balloon_event(window, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(opened, std::vector<std::string>{"n1"});

  // Then the next one is shown; one that timed out forgets its click.
  EXPECT_TRUE(shows_balloon(L"Deuxième notice"));
  balloon_event(window, NIN_BALLOONTIMEOUT);
  EXPECT_TRUE(shows_balloon(L"Troisième notice"));
  balloon_event(window, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(opened, (std::vector<std::string>{"n1", "n3"}));
  // With none left, a click or an end opens nothing.
  balloon_event(window, NIN_BALLOONUSERCLICK);
  balloon_event(window, NIN_BALLOONHIDE);
  EXPECT_EQ(opened, (std::vector<std::string>{"n1", "n3"}));
}

TEST_F(TrayIcon, BalloonsWaitInLineUpToTheLimitTheOldestWaitingDroppedFirst) {
  std::vector<int> opened;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(tray.show_balloon("tuvik-kadrel", {"Titre", "Notice " + std::to_string(i)},
                                  [&opened, i] { opened.push_back(i); }));
  }
  HWND window = tray.window("tuvik-kadrel");
  for (int i = 0; i < 10; ++i) balloon_event(window, NIN_BALLOONUSERCLICK);
  // 0 was shown, 1 to 9 waited and 1 went when the ninth came.
  EXPECT_EQ(opened, (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(TrayBalloons, ABalloonWhoseEndIsNeverReportedStopsHoldingTheNextOnesBack) {
  ASSERT_TRUE(adopt_ui_thread());
  if (!taskbar_present()) GTEST_SKIP() << kNoTaskbar;
  constexpr auto patience = std::chrono::seconds(8);
  WindowsTray tray(std::nullopt, patience);
  TrayDescription icon = description();
  icon.id = "patience";
  ASSERT_TRUE(tray.build(icon, nullptr, nullptr));
  std::vector<std::string> opened;
  ASSERT_TRUE(tray.show_balloon("patience", {"Titre", "Jamais terminée"}, [&] { opened.push_back("first"); }));
  ASSERT_TRUE(tray.show_balloon("patience", {"Titre", "Suivante"}, [&] { opened.push_back("second"); }));
  // The system reports no end of the first one: past its patience the next one is handed over.
  EXPECT_TRUE(shows_balloon(L"Jamais terminée"));
  if (test::windows::under_wine()) {
    EXPECT_TRUE(shows_balloon(L"Suivante"));
  } else {
    test::windows::pump_messages_until([] { return false; }, patience + std::chrono::seconds(1));
  }
  // Shown now: its own patience starts over.
  HWND window = tray.window("patience");
  balloon_event(window, NIN_BALLOONSHOW);
  balloon_event(window, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(opened, std::vector<std::string>{"second"});
}

TEST_F(TrayIcon, ReleasedForTheInstallerTheIconLeavesTheAreaUntilTakenBack) {
  int clicks = 0;
  ASSERT_TRUE(tray.show_balloon("tuvik-kadrel", {"Titre", "Avant l’installation"}, [&] { ++clicks; }));
  EXPECT_TRUE(shows_balloon(L"Avant l’installation"));
  HWND window = tray.window("tuvik-kadrel");

  tray.release();
  EXPECT_FALSE(tray.set_tooltip("tuvik-kadrel", "Tuvik Kadrel Recette")) << "the icon is still in the area";
  if (test::windows::under_wine()) {
    EXPECT_TRUE(test::windows::pump_messages_until([] { return !shown_balloon_text(); }, std::chrono::seconds(10)))
        << "its balloon stayed";
  }
  EXPECT_EQ(tray.show_balloon("tuvik-kadrel", {"Titre", "Pendant"}, [&] { ++clicks; }).error(), kNotificationFailed);
  // A taskbar created meanwhile does not bring it back.
  ::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_FALSE(tray.set_tooltip("tuvik-kadrel", "Tuvik Kadrel Recette"));
  balloon_event(window, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks, 0) << "a dropped balloon's click ran";

  tray.take_back();
  EXPECT_TRUE(tray.set_tooltip("tuvik-kadrel", "Tuvik Kadrel Recette"));
  ASSERT_TRUE(tray.show_balloon("tuvik-kadrel", {"Titre", "Après"}, [&] { clicks += 10; }));
  balloon_event(window, NIN_BALLOONUSERCLICK);
  EXPECT_EQ(clicks, 10);
}

TEST(TrayTexts, FieldsAreCutWithoutSplittingCharacters) {
  EXPECT_EQ(fit_field("abc", 8), L"abc");
  EXPECT_EQ(fit_field("abcdefgh", 4), L"abc");
  // U+1F600 is a surrogate pair: cut before it rather than through it.
  EXPECT_EQ(fit_field("ab\xF0\x9F\x98\x80", 4), L"ab");
  EXPECT_EQ(fit_field("ab\xF0\x9F\x98\x80", 5), L"ab\xD83D\xDE00");
}

TEST(TrayIcons, RgbaImagesBecomeIconsAndMalformedOnesAreRefused) {
  RgbaImage image{2, 2, Bytes(16, 0x80)};
  HICON icon = icon_from_rgba(image);
  ASSERT_NE(icon, nullptr);
  ::DestroyIcon(icon);
  EXPECT_EQ(icon_from_rgba(RgbaImage{2, 2, Bytes(15, 0)}), nullptr);
  EXPECT_EQ(icon_from_rgba(RgbaImage{0, 0, Bytes()}), nullptr);
}

}  // namespace
}  // namespace kadrel::platform::windows_desktop
