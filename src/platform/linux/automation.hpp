#pragma once
// WebKitGTK automation (WebDriver) for the test-configured build only. It is active when the
// build allows it (KADREL_ALLOW_AUTOMATION) and the process was started with "--automation";
// every other build leaves the web context's automation off, so a WebDriver cannot attach.
#include <string_view>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;

namespace kadrel::platform::linux_desktop::automation {

inline constexpr std::string_view kArgument = "--automation";

// Whether this process lets a WebDriver drive its web views.
bool active();
// Allows automation on the application windows' web context when active; call once on the UI
// thread, before the first web view exists.
void allow_if_asked(WebKitWebContext* context);
// Whether the view of that window is made controlled by automation: the main window's only,
// so other windows (the login window) load as they would for a user.
bool controls(std::string_view label);
// The main window's view is the one a WebDriver session is given. In a build with its own
// back-end CA, every view also accepts that back end's pages whose chain verifies against it.
void offer_view(std::string_view label, WebKitWebView* view);

}  // namespace kadrel::platform::linux_desktop::automation
