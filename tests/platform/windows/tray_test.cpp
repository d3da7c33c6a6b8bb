// The tray icon and its balloons on Windows. Wine offers a taskbar only on a display; without
// one, the tests skip.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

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

class TrayIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(adopt_ui_thread());
    if (::FindWindowW(L"Shell_TrayWnd", nullptr) == nullptr) {
      GTEST_SKIP() << "this Wine session has no taskbar (no display): the tray cannot be shown";
    }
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
