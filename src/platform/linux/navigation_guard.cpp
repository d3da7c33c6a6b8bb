// The navigation guard: a WebKit web-process module, built apart from the program (see
// navigation_guard.hpp for why it exists and what the shell expects of it). It runs in WebKit's
// web process, so it holds no state and throws nothing out.
#include <webkit2/webkit-web-extension.h>

#include "base/url.hpp"
#include "platform/linux/navigation_guard.hpp"

namespace {

using kadrel::platform::linux_desktop::kNavigationGuardReady;
using kadrel::platform::linux_desktop::kNavigationGuardRefused;

// WebKit marks the request of a document "navigate"; one sent without fetch metadata (to an
// address that is not potentially trustworthy) may be one, and is judged as one.
bool is_navigation(WebKitURIRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  const char* mode = headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Mode") : nullptr;
  return mode == nullptr || g_ascii_strcasecmp(mode, "navigate") == 0;
}

// The target of the redirect as its server wrote it has a user name or a password, or cannot
// be read. A redirect of WebKit's own (an upgrade to https) writes no Location: its target is
// the request the hook was shown.
bool refused_target(WebKitURIResponse* redirect) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(redirect);
  const char* location = headers != nullptr ? soup_message_headers_get_one(headers, "Location") : nullptr;
  if (location == nullptr) return false;
  const char* from = webkit_uri_response_get_uri(redirect);
  const auto base = kadrel::url::parse_outside(from != nullptr ? from : "");
  if (!base) return true;
  const auto target = kadrel::url::parse_outside(location, &*base);
  return !target || target->has_credentials();
}

// TRUE cancels the request before it is sent; the view hears of it first.
gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirect, gpointer) {
  if (redirect == nullptr || !is_navigation(request)) return FALSE;
  bool refused = true;
  try {
    refused = refused_target(redirect);
  } catch (...) {
  }
  if (refused) {
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kNavigationGuardRefused, nullptr), nullptr,
                                         nullptr, nullptr);
  }
  return refused ? TRUE : FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kNavigationGuardReady, nullptr), nullptr,
                                       nullptr, nullptr);
}

}  // namespace

// Called by WebKit once, as it loads the module into a new web process.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
