#pragma once
// What the shell shares with the navigation guard, the web-process module of the windows whose
// navigations the program judges (a window with a navigation hook: the login window).
//
// WebKit hands the navigation hook the target of a server's redirect without the user name and
// password that the redirect's Location may carry (its network process keeps them aside for a
// login the next server may ask for), and neither the window nor its web process is told that
// Location before the hook has answered. The guard, which WebKit loads into the web process of
// such a window, sees each redirected request of a navigation just before it is sent: one whose
// Location, as the server wrote it and resolved against the address that answered with it,
// carries a user name or a password, or cannot be read, is cancelled and never sent. What the
// hook judges besides (origin, scheme, host, port, path, fragment) is the same with or without
// them. The guard (navigation_guard.cpp) tells each web view it watches so as the page is
// created; the shell follows no redirect in such a window before its view has heard it. It tells
// the view of each request it cancels as well, before the load fails, so that the window takes
// that failure for its own refusal and not for a page that could not be loaded.
namespace kadrel::platform::linux_desktop {

// The user message of the guard to the web view of a page it watches.
inline constexpr const char* kNavigationGuardReady = "kadrel-navigation-guard";
// Its user message to the web view whose redirected request it cancels.
inline constexpr const char* kNavigationGuardRefused = "kadrel-navigation-guard-refused";
// The folder, beside the program, that the build puts the guard in.
inline constexpr const char* kWebProcessModules = "web-process";

}  // namespace kadrel::platform::linux_desktop
