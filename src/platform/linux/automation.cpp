#include "platform/linux/automation.hpp"

#include <algorithm>
#include <string>

#include <webkit2/webkit2.h>

#include "context/build_settings.hpp"
#include "platform/command_line.hpp"

namespace kadrel::platform::linux_desktop::automation {
namespace {

WebKitWebView* main_view = nullptr;  // UI thread only

bool asked_on_command_line() {
  const auto args = process_arguments();
  return std::find(args.begin(), args.end(), kArgument) != args.end();
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return main_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Tuvik-Kadrel-Recette");
  webkit_application_info_set_version(info, 0, 3, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

// A load to start once the main loop is idle, unless its view is gone by then.
struct LoadLater {
  GWeakRef view;
  std::string uri;
};

gboolean start_load_later(gpointer data) {
  auto* later = static_cast<LoadLater*>(data);
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&later->view))) {
    webkit_web_view_load_uri(view, later->uri.c_str());
    g_object_unref(view);
  }
  return G_SOURCE_REMOVE;
}

void forget_load_later(gpointer data) {
  auto* later = static_cast<LoadLater*>(data);
  g_weak_ref_clear(&later->view);
  delete later;
}

void on_failed_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  auto* later = new LoadLater{{}, *static_cast<std::string*>(data)};
  g_weak_ref_init(&later->view, view);
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_failed_load_changed), data);
  // Out of this signal too.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, start_load_later, later, forget_load_later);
}

// The page whose load failed on its certificate, loaded again once that load has ended: a load
// started from inside the failure's signal races with the failed one's end, which can cancel it
// under the new one (a login page then never came).
void load_again_once_ended(WebKitWebView* view, const char* uri) {
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_failed_load_changed), new std::string(uri),
                        +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); }, G_CONNECT_DEFAULT);
}

// Test builds trust one CA for the back end; a page of that back end whose chain verifies
// against it (name included) is allowed and loaded again. Any other certificate error stands.
gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                       gpointer) {
  GError* error = nullptr;
  GTlsCertificate* ca = g_tls_certificate_new_from_file(context::settings::kBackendCaFile, &error);
  if (ca == nullptr) {
    g_clear_error(&error);
    return FALSE;
  }
  GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
  gboolean handled = FALSE;
  if (uri != nullptr && g_uri_get_host(uri) != nullptr) {
    const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : 443;
    GSocketConnectable* identity = g_network_address_new(g_uri_get_host(uri), static_cast<guint16>(port));
    if (g_tls_certificate_verify(certificate, identity, ca) == 0) {
      webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                        g_uri_get_host(uri));
      load_again_once_ended(view, failing_uri);
      handled = TRUE;
    }
    g_object_unref(identity);
  }
  if (uri != nullptr) g_uri_unref(uri);
  g_object_unref(ca);
  return handled;
}

}  // namespace

bool active() {
  if constexpr (!context::settings::kAutomationAllowed) {
    return false;
  } else {
    static const bool asked = asked_on_command_line();
    return asked;
  }
}

void allow_if_asked(WebKitWebContext* context) {
  static const bool done = [context] {
    if (!active()) return false;
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    return true;
  }();
  (void)done;
}

bool controls(std::string_view label) { return active() && label == "main"; }

void offer_view(std::string_view label, WebKitWebView* view) {
  if (*context::settings::kBackendCaFile != '\0') {
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), nullptr);
  }
  if (active() && label == "main" && main_view == nullptr) main_view = view;
}

}  // namespace kadrel::platform::linux_desktop::automation
