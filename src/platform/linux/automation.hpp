#pragma once
// WebKitGTK automation (WebDriver) for the test-configured build only. It is active when the
// build allows it (KADREL_ALLOW_AUTOMATION) and the process was started with "--automation";
// every other build leaves the web context's automation off, so a WebDriver cannot attach.
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;

namespace kadrel::platform::linux_desktop::automation {

inline constexpr std::string_view kArgument = "--automation";

// Whether this process lets a WebDriver drive its web views.
bool active();
// Allows automation on the default web context when active; call once on the UI thread,
// before the first web view exists.
void allow_if_asked();
// Views made while active are controlled by automation; the main window's view is the one a
// WebDriver session is given.
void offer_view(std::string_view label, WebKitWebView* view);

}  // namespace kadrel::platform::linux_desktop::automation
