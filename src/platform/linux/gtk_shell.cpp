#include "platform/linux/gtk_shell.hpp"

#include <atomic>
#include <deque>
#include <filesystem>
#include <future>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/crypto.hpp"
#include "platform/linux/automation.hpp"
#include "platform/linux/navigation_guard.hpp"
#include "platform/linux/pixbuf.hpp"
#include "platform/linux/ui_thread.hpp"
#include "platform/linux/x11_display.hpp"

namespace kadrel::platform::linux_desktop {

struct GtkShell::Window {
  GtkShell* shell = nullptr;
  std::string label;
  WindowDescription description;
  std::uint64_t serial = 0;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // owned by the view; null without a bridge
  bool app_page = false;                         // shows a page of the embedded table
  bool ignore_cursor = false;
  bool navigation_guarded = false;  // the navigation guard watches its page
  // When the page's web process ended lately (monotonic microseconds), the oldest first.
  std::deque<std::int64_t> page_ends;
  // The page is not loaded again since its process ended again and again; show() loads it. A
  // managed window shows `stopped_notice` instead, its view kept aside with a reference of ours.
  bool page_stopped = false;
  GtkWidget* stopped_notice = nullptr;
  // An unmanaged window: its page renders offscreen (`widget` is a GtkOffscreenWindow) and the
  // screen shows its snapshots (Shell::show_when_painted).
  std::unique_ptr<PresentedWindow> presented;
  std::map<std::string, int, std::less<>> listening;  // event name -> listeners of the page
};

// Reaches the private parts from the C callbacks.
struct ShellAccess {
  static void forget(GtkShell& shell, const std::string& label) {
    {
      std::lock_guard<std::mutex> held(shell.facts_mutex_);
      shell.withdrawals_.erase(label);
    }
    shell.mirror_.erase(label);
    shell.windows_.erase(label);
  }
  static void count_withdrawals(GtkShell& shell, const std::string& label, GtkShell::Counter counter) {
    std::lock_guard<std::mutex> held(shell.facts_mutex_);
    shell.withdrawals_.insert_or_assign(label, std::move(counter));
  }
  // What workers may read of the window: on screen (mapped; for an unmanaged window, its
  // picture shown), and the events its page listens to.
  static void publish(GtkShell::Window& window, bool mapped) {
    WindowMirror::Facts facts;
    facts.visible = window.presented ? window.presented->on_screen() : mapped;
    for (const auto& [event, count] : window.listening) facts.listening.push_back(event);
    window.shell->mirror_.set(window.label, std::move(facts));
  }
  static GtkShell::Window* find(GtkShell& shell, std::string_view label, std::uint64_t serial) {
    auto it = shell.windows_.find(label);
    if (it == shell.windows_.end() || it->second->serial != serial) return nullptr;
    return it->second.get();
  }
  static BridgePolicy& bridge(GtkShell& shell) { return shell.bridge_; }
  static void report_page(GtkShell& shell, const std::string& label, PageRecovery recovery) {
    if (!shell.page_recovery_report_) return;
    auto report = shell.page_recovery_report_;
    try {
      report(label, recovery);
    } catch (...) {
      // The report is the wiring's; nothing escapes into GTK.
    }
  }
  static const GtkShell::Options& options(GtkShell& shell) { return shell.options_; }
};

namespace {

using Window = GtkShell::Window;

// The only shell of the process; the scheme handler is registered once and finds it here.
std::atomic<GtkShell*> current_shell{nullptr};

bool is_app_uri(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri.starts_with(prefix) || uri == kAppOrigin;
}

bool is_absolute_url(std::string_view page) {
  return page.starts_with("https://") || page.starts_with("http://") ||
         page.starts_with(std::string(kAppScheme) + "://");
}

// ---- The application scheme ------------------------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  GtkShell* shell = current_shell.load();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto refuse = [request](const std::string& why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (shell == nullptr || uri == nullptr || !is_app_uri(uri)) {
    refuse(std::string(kAssetMissing) + " : " + (uri != nullptr ? uri : ""));
    return;
  }
  const auto& options = ShellAccess::options(*shell);
  if (options.assets == nullptr) {
    refuse(kAssetMissing);
    return;
  }
  auto served = serve_asset(*options.assets, path != nullptr ? path : "", options.content_security_policy);
  if (!served) {
    refuse(served.error());
    return;
  }
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(served->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (served->content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void register_scheme(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, nullptr, nullptr);
}

// The web processes give memory back. WebKit checks each web process's own memory every 30 s;
// past a third of the limit (64 MB, above what the main page's process holds at rest) it
// releases what is not critical (its caches, the C library's and the allocator's free pages),
// past 95 % critical memory as well (decoded images, compiled scripts), and it never ends the
// process. So memory that a visit or an assistance session took is given back once it is over.
WebKitMemoryPressureSettings* memory_given_back() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, 192);  // MB
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.95);
  webkit_memory_pressure_settings_set_poll_interval(settings, 30);  // seconds
  return settings;
}

// ---- Downloads --------------------------------------------------------------------------------

// No window of the program downloads anything: its own pages never need to, and the login
// window shows pages of the back end only. A response that would be saved rather than shown is
// refused before any byte is written (see on_decide_policy), and a download that starts anyway
// (a link with the download attribute, a script) is cancelled as it starts, before WebKit has
// chosen where to write it.
gboolean refuse_destination(WebKitDownload* download, char*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;  // no destination is set, so nothing is written
}

void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(refuse_destination), nullptr);
  webkit_download_cancel(download);
}

// Whether a response would be saved rather than shown: one the page marks as an attachment, or
// of a type the view cannot show.
bool response_is_download(WebKitPolicyDecision* decision) {
  auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_mime_type_supported(response_decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
  SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (headers == nullptr) return false;
  char* disposition = nullptr;
  const bool parsed = soup_message_headers_get_content_disposition(headers, &disposition, nullptr);
  const bool attachment = parsed && disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// Every context is ephemeral: cookies, storage and caches live in memory and end with it, so
// no page leaves WebKit data on disk. The application's pages need nothing kept between runs.
// With `navigation_guard`, the folder of the navigation guard, its web processes load the guard.
// A page keeps its web process across sites (WebKit's default here, made sure of): a redirect
// continued in a new process would reach the guard without the reply that redirected it.
WebKitWebContext* new_context(bool application_pages, const char* navigation_guard = nullptr) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitMemoryPressureSettings* memory = memory_given_back();
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", memory,
                                                  "process-swap-on-cross-site-navigation-enabled", FALSE, nullptr));
  webkit_memory_pressure_settings_free(memory);
  if (navigation_guard != nullptr) webkit_web_context_set_web_extensions_directory(context, navigation_guard);
  g_object_unref(data);  // the context keeps it
  if (application_pages) register_scheme(context);
  g_signal_connect(context, "download-started", G_CALLBACK(refuse_download), nullptr);
  return context;
}

// ---- Answers and events to a page ------------------------------------------------------------

void on_page_called(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A page that went away or replaced its document has nobody left to answer.
  g_clear_error(&error);
  if (value != nullptr) g_object_unref(value);
}

void call_page(WebKitWebView* view, const char* body, GVariant* arguments) {
  webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr,
                                                 nullptr, on_page_called, nullptr);
}

// The page's promise for one message. The answer is one string, "+" or "-" and the JSON text,
// handed straight to the page's pending postMessage: no script to evaluate and no result sent
// back. Released on the UI thread; a message nobody answers leaves the page's call pending.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    WebKitScriptMessageReply* reply = reply_;
    JSCContext* context = context_;
    run_on_ui([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }
  void send(const std::string& text) {  // on the UI thread
    JSCValue* value = jsc_value_new_string(context_, text.c_str());  // JSON text holds no NUL
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The answer function handed with a call: once only, from any thread. `same` is what the call
// said of the answer it holds (bridge_reply).
std::function<void(bool, std::string)> make_answer(std::shared_ptr<PendingReply> pending,
                                                   std::optional<std::string> same) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  return [pending = std::move(pending), answered, same = std::move(same)](bool ok, std::string json_text) {
    if (answered->exchange(true)) return;
    run_on_ui([pending, text = bridge_reply(ok, json_text, same)] { pending->send(text); });
  };
}

std::string json_text_of(const Json& value) {
  auto text = dump_json(value);
  return text ? *text : std::string("null");
}

// ---- Messages from a page ---------------------------------------------------------------------

void handle_script_message(Window* window, JSCValue* value, WebKitScriptMessageReply* reply) {
  GtkShell& shell = *window->shell;
  // Only pages of the application origin reach the core.
  const char* uri = window->view != nullptr ? webkit_web_view_get_uri(window->view) : nullptr;
  if (uri == nullptr || !is_app_uri(uri)) return;
  if (value == nullptr || !jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  auto message = read_bridge_message(text);
  if (!message) return;
  // The page numbers its calls; the answer goes back through the message's own reply.
  auto answer = make_answer(std::make_shared<PendingReply>(reply, jsc_value_get_context(value)),
                            std::move(message->same));
  auto refuse = [&answer](std::string_view sentence) { answer(false, json_text_of(Json(std::string(sentence)))); };

  if (message->refused) return refuse(kBridgeMessageInvalid);
  if (message->kind == "invoke") {
    PageCall call;
    call.window = window->label;
    call.command = std::move(message->command);
    call.args = std::move(message->args);
    call.answer = std::move(answer);
    auto& bridge = ShellAccess::bridge(shell);
    try {
      bridge.invoke(std::move(call));
    } catch (...) {
      // The handler answers its own failures; nothing escapes into GTK.
    }
    return;
  }
  if (message->kind == "painted") {
    if (!ShellAccess::bridge(shell).may_report_paint(window->description.permission_set)) {
      return refuse(kPaintReportRefused);
    }
    if (window->presented == nullptr) return refuse(kPaintReportUnexpected);
    if (auto accepted = window->presented->painted(message->frame); !accepted) return refuse(accepted.error().c_str());
    answer(true, "null");
    return;
  }
  if (!ShellAccess::bridge(shell).may_listen(window->description.permission_set)) {
    return refuse(kListenRefused);
  }
  const bool mapped = gtk_widget_get_mapped(window->widget);
  if (message->kind == "listen") {
    if (++window->listening[message->event] == 1) ShellAccess::publish(*window, mapped);
    if (window->presented && window->listening.size() == 1 && window->listening.begin()->second == 1) {
      window->presented->page_ready();
    }
    answer(true, "null");
    if (window->description.on_listen) {
      auto callback = window->description.on_listen;
      try {
        callback(message->event);
      } catch (...) {
      }
    }
    return;
  }
  if (auto it = window->listening.find(message->event); it != window->listening.end() && --it->second <= 0) {
    window->listening.erase(it);
    ShellAccess::publish(*window, mapped);
  }
  answer(true, "null");
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  handle_script_message(static_cast<Window*>(data), value, reply);
  return TRUE;  // answered, or left pending, here only
}

// ---- Window signals ---------------------------------------------------------------------------

void on_map(GtkWidget*, gpointer data) { ShellAccess::publish(*static_cast<Window*>(data), true); }

void on_unmap(GtkWidget*, gpointer data) { ShellAccess::publish(*static_cast<Window*>(data), false); }

void apply_input_shape(Window& window) {
  // GTK recomputes the window's input shape from the widget's own when it sizes the window,
  // so the region is set on the widget and on its GDK window.
  GdkWindow* gdk_window = gtk_widget_get_window(window.widget);
  if (window.ignore_cursor) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(window.widget, empty);
    if (gdk_window != nullptr) gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(window.widget, nullptr);
    if (gdk_window != nullptr) gdk_window_input_shape_combine_region(gdk_window, nullptr, 0, 0);
  }
}

void on_realize(GtkWidget*, gpointer data) { apply_input_shape(*static_cast<Window*>(data)); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (!window->description.on_close_requested) return FALSE;  // closes and destroys
  auto callback = window->description.on_close_requested;
  try {
    callback();
  } catch (...) {
  }
  return TRUE;
}

// The view of a window that shows kPageStopped is no child of the window: it goes with it.
void release_view_kept_aside(Window& window) {
  if (window.stopped_notice == nullptr || window.view == nullptr) return;
  window.stopped_notice = nullptr;
  gtk_widget_destroy(GTK_WIDGET(window.view));
  g_object_unref(window.view);
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (window->content != nullptr) g_signal_handlers_disconnect_by_data(window->content, window);
  if (window->view != nullptr) g_signal_handlers_disconnect_by_data(window->view, window);
  // The picture leaves the screen while the record is still whole; nothing is published after.
  window->presented.reset();
  release_view_kept_aside(*window);
  GtkShell& shell = *window->shell;
  const std::string label = window->label;
  ShellAccess::forget(shell, label);  // deletes the window record
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has no listeners yet.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* window = static_cast<Window*>(data);
  window->listening.clear();
  ShellAccess::publish(*window, gtk_widget_get_mapped(window->widget));
}

// ---- A page whose web process ended ----------------------------------------------------------

void load_page(Window& window) { webkit_web_view_load_uri(window.view, page_url(window.description.page).c_str()); }

// The page is not loaded again for now. A managed window shows a sentence in its place, which
// needs no web process; an unmanaged window has nothing on screen but its last picture, which
// the core takes off as usual.
void stop_page(Window& window) {
  window.page_stopped = true;
  if (window.presented) return;
  GtkWidget* view = GTK_WIDGET(window.view);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(window.widget), view);
  GtkWidget* notice = gtk_label_new(kPageStopped);
  gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
  gtk_label_set_justify(GTK_LABEL(notice), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(notice), 60);
  gtk_widget_set_margin_start(notice, 32);
  gtk_widget_set_margin_end(notice, 32);
  gtk_container_add(GTK_CONTAINER(window.widget), notice);
  gtk_widget_show(notice);
  window.stopped_notice = notice;
}

// The window is shown again: its page gets one more try, in a new web process.
void resume_page(Window& window) {
  if (!window.page_stopped) return;
  window.page_stopped = false;
  window.page_ends.clear();
  if (window.stopped_notice != nullptr) {
    gtk_widget_destroy(window.stopped_notice);  // out of the window
    window.stopped_notice = nullptr;
    gtk_container_add(GTK_CONTAINER(window.widget), GTK_WIDGET(window.view));
    g_object_unref(window.view);  // the window holds it again
  }
  load_page(window);
}

// A crash, the web engine's memory limit or the system ended the page's web process: the window
// would go on showing its last picture over a page that no longer answers. The page is loaded
// again in a new process, unless it ended too often lately.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* window = static_cast<Window*>(data);
  // Nothing goes to the dead page any more: no event, and no paint report of it will come.
  window->listening.clear();
  // The new process's navigation guard reports itself again before a redirect is followed.
  window->navigation_guarded = false;
  if (window->presented) window->presented->page_lost();
  ShellAccess::publish(*window, gtk_widget_get_mapped(window->widget));
  const std::int64_t now = g_get_monotonic_time();
  auto& ends = window->page_ends;
  // A process ended on purpose (webkit_web_view_terminate_web_process) is no failure of the page.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) ends.push_back(now);
  while (!ends.empty() && now - ends.front() >= kPageEndsWindowSeconds * G_USEC_PER_SEC) ends.pop_front();
  const std::string label = window->label;
  GtkShell& shell = *window->shell;
  if (ends.size() >= kPageEndsBeforeStop) {
    stop_page(*window);
    ShellAccess::report_page(shell, label, PageRecovery::Stopped);
    return;
  }
  load_page(*window);
  ShellAccess::report_page(shell, label, PageRecovery::Reloaded);
}

WebKitNavigationAction* navigation_action(WebKitPolicyDecision* decision) {
  return webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
}

std::string request_uri(WebKitPolicyDecision* decision) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(navigation_action(decision));
  const char* uri = webkit_uri_request_get_uri(request);
  return uri != nullptr ? uri : "";
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), kNavigationGuardReady) != 0) return FALSE;
  static_cast<Window*>(data)->navigation_guarded = true;
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* window = static_cast<Window*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const std::string uri = request_uri(decision);
    webkit_policy_decision_ignore(decision);
    if (window->app_page && (uri.starts_with("https://") || uri.starts_with("http://") ||
                             uri.starts_with("mailto:") || uri.starts_with("tel:"))) {
      ShellAccess::bridge(*window->shell).open_external(window->label, uri);
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (response_is_download(decision)) {
      webkit_policy_decision_ignore(decision);  // the page stays where it was
    } else {
      webkit_policy_decision_use(decision);
    }
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  const std::string uri = request_uri(decision);
  bool allowed = true;
  if (window->description.allow_navigation) {
    // A redirect's target comes without the user name and password of its Location, which
    // the navigation guard judges once this has let it go: unwatched, no redirect is followed.
    try {
      allowed = (window->navigation_guarded || !webkit_navigation_action_is_redirect(navigation_action(decision))) &&
                window->description.allow_navigation(uri);
    } catch (...) {
      allowed = false;
    }
  } else if (window->app_page) {
    // A window of the application never leaves the application's pages.
    allowed = is_app_uri(uri);
  }
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no browser menu (reload, inspect) in the application's windows
}

}  // namespace

std::optional<BridgeMessage> read_bridge_message(std::string_view text) {
  if (text.size() > kBridgeMessageLimit) return std::nullopt;
  auto message = parse_json_strict(text);
  if (!message || !message->is_object()) return std::nullopt;
  auto id = message->find("id");
  if (id == message->end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0) return std::nullopt;
  BridgeMessage read;
  read.id = id->get<std::int64_t>();
  auto kind = message->find("kind");
  if (kind == message->end() || !kind->is_string()) {
    read.refused = true;
    return read;
  }
  read.kind = kind->get<std::string>();
  if (read.kind == "invoke") {
    auto command = message->find("command");
    if (command == message->end() || !command->is_string()) {
      read.refused = true;
      return read;
    }
    read.command = command->get<std::string>();
    if (auto args = message->find("args"); args != message->end()) read.args = *args;
    if (auto same = message->find("same"); same != message->end()) {
      if (!same->is_string() || same->get_ref<const std::string&>().size() > kAnswerTagLimit) {
        read.refused = true;
        return read;
      }
      read.same = same->get<std::string>();
    }
    return read;
  }
  if (read.kind == "listen" || read.kind == "unlisten") {
    auto event = message->find("event");
    if (event == message->end() || !event->is_string()) {
      read.refused = true;
      return read;
    }
    read.event = event->get<std::string>();
    return read;
  }
  if (read.kind == "painted") {
    auto frame = message->find("frame");
    if (frame == message->end()) {
      read.refused = true;
      return read;
    }
    read.frame = *frame;
    return read;
  }
  read.refused = true;
  return read;
}

std::string bridge_reply(bool ok, std::string_view json_text, const std::optional<std::string>& same) {
  if (!ok) return "-" + std::string(json_text);
  if (!same) return "+" + std::string(json_text);
  auto digest = sha256_hex({reinterpret_cast<const std::uint8_t*>(json_text.data()), json_text.size()});
  if (!digest) return "+" + std::string(json_text);  // answered whole, without a tag
  const std::string tag = digest->substr(0, 32);
  if (tag == *same) return "=";
  return "*" + tag + ":" + std::string(json_text);
}

std::string page_url(std::string_view page) {
  if (is_absolute_url(page)) return std::string(page);
  std::string url(kAppOrigin);
  if (!page.starts_with("/")) url.push_back('/');
  url.append(page);
  return url;
}

GtkShell::GtkShell(Options options) : options_(std::move(options)) {
  if (options_.web_process_modules.empty()) {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) options_.web_process_modules = (program.parent_path() / kWebProcessModules).string();
  }
  adopt_ui_thread();
  current_shell.store(this);
  follow_x11_stacking([this](const StackChange& change) {
    for (auto& [label, window] : windows_) {
      if (window->presented) window->presented->restacked(change.window, change.above, change.mapped);
    }
  });
  follow_monitors();
  app_context_ = new_context(true);
  automation::allow_if_asked(app_context_);
  if (options_.default_icon) {
    if (GdkPixbuf* icon = pixbuf_of(*options_.default_icon)) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }
}

GtkShell::~GtkShell() {
  follow_x11_stacking({});
  if (GdkScreen* screen = gdk_screen_get_default()) g_signal_handlers_disconnect_by_data(screen, this);
  if (GdkDisplay* display = gdk_display_get_default()) g_signal_handlers_disconnect_by_data(display, this);
  for (auto& [label, window] : windows_) {
    if (window->widget != nullptr) {
      g_signal_handlers_disconnect_by_data(window->widget, window.get());
      if (window->content != nullptr) g_signal_handlers_disconnect_by_data(window->content, window.get());
      if (window->view != nullptr) g_signal_handlers_disconnect_by_data(window->view, window.get());
      release_view_kept_aside(*window);
      gtk_widget_destroy(window->widget);
    }
  }
  windows_.clear();
  g_object_unref(app_context_);
  GtkShell* self = this;
  current_shell.compare_exchange_strong(self, nullptr);
}

void GtkShell::set_bridge(BridgePolicy policy) { bridge_ = std::move(policy); }

void GtkShell::set_page_recovery_report(std::function<void(std::string_view, PageRecovery)> report) {
  page_recovery_report_ = std::move(report);
}

Status GtkShell::create_window(const WindowDescription& description) {
  if (on_ui_thread()) return create_on_ui(description);
  // Creation is the one request that waits for the UI thread.
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  post_to_ui([this, description, done] {
    try {
      done->set_value(create_on_ui(description));
    } catch (...) {
      done->set_value(fail(kWindowNotCreated, description.label));
    }
  });
  return result.get();
}

Status GtkShell::create_on_ui(const WindowDescription& description) {
  if (description.label.empty()) return fail(kWindowNotCreated, "label vide");
  if (windows_.contains(description.label)) return fail(kWindowExists, description.label);

  auto window = std::make_unique<Window>();
  Window* raw = window.get();
  raw->shell = this;
  raw->label = description.label;
  raw->description = description;
  raw->serial = next_serial_++;
  raw->app_page = !is_absolute_url(description.page) || is_app_uri(description.page);

  // An unmanaged window's page renders where no screen shows it; the screen shows its snapshots
  // in a window of their own (PresentedWindow), which no window manager places, decorates,
  // focuses or lists.
  GtkWidget* widget = description.unmanaged ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  raw->widget = widget;
  GtkWindow* gtk_window = GTK_WINDOW(widget);
  gtk_window_set_title(gtk_window, description.title.c_str());
  gtk_window_set_role(gtk_window, description.label.c_str());
  gtk_window_set_default_size(gtk_window, std::max(1, description.width), std::max(1, description.height));
  if (description.min_width > 0 || description.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = description.min_width;
    hints.min_height = description.min_height;
    gtk_window_set_geometry_hints(gtk_window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(gtk_window, description.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(gtk_window, description.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(gtk_window, description.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(gtk_window, description.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(gtk_window, description.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(gtk_window, description.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(gtk_window, description.focusable ? TRUE : FALSE);
  if (description.transparent && !description.unmanaged) {
    GdkScreen* screen = gtk_widget_get_screen(widget);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  const bool bridged = !description.permission_set.empty() && raw->app_page;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (bridged) {
    raw->content = content;
    g_signal_connect(content, "script-message-with-reply-received::kadrel", G_CALLBACK(on_script_message), raw);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kadrel", nullptr);
    const std::string allowed = std::string(kAppOrigin) + "/*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    const std::string source(bridge_script());
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  // A private window has a context of its own, which ends with its view; the navigation guard
  // watches the pages of one with a navigation hook.
  const char* guard = description.allow_navigation && !options_.web_process_modules.empty()
                          ? options_.web_process_modules.c_str()
                          : nullptr;
  WebKitWebContext* context = description.private_browsing ? new_context(raw->app_page, guard) : app_context_;
  // An unmanaged window's page shares the web process of an application window already open:
  // it loads in tens of milliseconds instead of half a second, and without a process of its own
  // (about 190 MB less).
  WebKitWebView* related = nullptr;
  if (description.unmanaged && context == app_context_) {
    for (const auto& [other_label, other] : windows_) {
      if (other->view != nullptr && other->app_page && !other->description.private_browsing &&
          !other->description.unmanaged) {
        related = other->view;
        break;
      }
    }
  }
  const gboolean automated = automation::controls(description.label) ? TRUE : FALSE;
  auto* view = WEBKIT_WEB_VIEW(
      related != nullptr
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                         "is-controlled-by-automation", automated, nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                         "is-controlled-by-automation", automated, nullptr));
  automation::offer_view(description.label, view);
  g_object_unref(content);  // the view keeps it
  if (description.private_browsing) g_object_unref(context);
  raw->view = view;
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The application's opaque pages are painted by the CPU into one surface that the window
  // draws. With WebKit's compositing each repaint went through tiles and GL textures that the
  // web process kept (5 to 20 MiB more at every health collection, besides the compositor's
  // threads); these pages have no 3D, video at rest or animation that would need it. The
  // offscreen pages of unmanaged windows, which the screen sees only through their snapshots,
  // need no more. Transparent and outside pages keep WebKit's default.
  if (raw->app_page && (!description.transparent || description.unmanaged)) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (description.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view));

  g_signal_connect(widget, "map", G_CALLBACK(on_map), raw);
  g_signal_connect(widget, "unmap", G_CALLBACK(on_unmap), raw);
  g_signal_connect(widget, "realize", G_CALLBACK(on_realize), raw);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), raw);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  if (guard != nullptr) g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  if (raw->app_page) g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), raw);

  const std::string label = description.label;
  windows_.emplace(label, std::move(window));
  mirror_.set(label, {false});

  if (description.unmanaged) {
    PresentedWindow::Options shown;
    shown.title = description.title;
    shown.role = description.label;
    shown.on_screen_changed = [raw] { ShellAccess::publish(*raw, gtk_widget_get_mapped(raw->widget)); };
    raw->presented = std::make_unique<PresentedWindow>(view, std::move(shown));
    ShellAccess::count_withdrawals(*this, label, raw->presented->withdrawals());
    raw->presented->size_to(static_cast<std::uint32_t>(std::max(1, description.width)),
                            static_cast<std::uint32_t>(std::max(1, description.height)));
  }

  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, page_url(description.page).c_str());
  // An offscreen window renders only once shown; no screen ever shows it.
  if (description.visible || description.unmanaged) gtk_widget_show(widget);
  return ok();
}

Status GtkShell::on_ui(std::string_view label, std::function<Status(Window&)> action) {
  if (on_ui_thread()) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(kWindowMissing, label);
    return action(*it->second);
  }
  if (!mirror_.get(label)) return fail(kWindowMissing, label);
  post_to_ui([this, name = std::string(label), action = std::move(action)] {
    auto it = windows_.find(name);
    if (it != windows_.end()) (void)action(*it->second);
  });
  return ok();
}

Status GtkShell::show(std::string_view label) {
  return on_ui(label, [](Window& w) -> Status {
    resume_page(w);
    // An unmanaged window comes on screen with its page's paint report only.
    if (!w.presented) gtk_widget_show(w.widget);
    return ok();
  });
}

Status GtkShell::hide(std::string_view label) {
  // Counted at once: a picture that the UI thread finishes before it carries out this request
  // stays off the screen.
  if (Counter withdrawals = withdrawals_of(label)) withdrawals->fetch_add(1, std::memory_order_acq_rel);
  return on_ui(label, [](Window& w) -> Status {
    if (w.presented) {
      w.presented->withdraw();
    } else {
      gtk_widget_hide(w.widget);
    }
    return ok();
  });
}

Status GtkShell::focus(std::string_view label) {
  return on_ui(label, [](Window& w) -> Status {
    gtk_window_present(GTK_WINDOW(w.widget));
    return ok();
  });
}

Status GtkShell::unminimize(std::string_view label) {
  return on_ui(label, [](Window& w) -> Status {
    gtk_window_deiconify(GTK_WINDOW(w.widget));
    return ok();
  });
}

Status GtkShell::destroy(std::string_view label) {
  return on_ui(label, [](Window& w) -> Status {
    gtk_widget_destroy(w.widget);  // the destroy handler forgets the window
    return ok();
  });
}

Status GtkShell::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return on_ui(label, [x, y](Window& w) -> Status {
    if (w.presented) {
      w.presented->move_to(x, y);  // for its next picture
      return ok();
    }
    const int scale = std::max(1, gtk_widget_get_scale_factor(w.widget));
    gtk_window_move(GTK_WINDOW(w.widget), x / scale, y / scale);
    return ok();
  });
}

Status GtkShell::set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  return on_ui(label, [width, height](Window& w) -> Status {
    const int scale = std::max(1, gtk_widget_get_scale_factor(w.widget));
    const int logical_width = std::max(1, static_cast<int>(width) / scale);
    const int logical_height = std::max(1, static_cast<int>(height) / scale);
    // The same size again changes nothing: a page laid out anew (every frame's synchronisation
    // sets the size) would be painted whole again, which costs a large monitor dearly.
    int current_width = 0;
    int current_height = 0;
    gtk_window_get_size(GTK_WINDOW(w.widget), &current_width, &current_height);
    if (current_width != logical_width || current_height != logical_height) {
      gtk_window_set_default_size(GTK_WINDOW(w.widget), logical_width, logical_height);
      gtk_window_resize(GTK_WINDOW(w.widget), logical_width, logical_height);
    }
    if (w.presented) {
      // The page lays out at the new size offscreen; the picture on screen keeps its own.
      w.presented->size_to(static_cast<std::uint32_t>(logical_width * scale),
                           static_cast<std::uint32_t>(logical_height * scale));
    }
    return ok();
  });
}

Status GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return on_ui(label, [ignore](Window& w) -> Status {
    w.ignore_cursor = ignore;
    apply_input_shape(w);
    return ok();
  });
}

Status GtkShell::show_when_painted(std::string_view label, Json frame, std::chrono::milliseconds valid_for) {
  // The frame's end and the withdrawals asked so far are read now, on the caller's side: the UI
  // thread may carry the request out late.
  const auto until = std::chrono::steady_clock::now() + valid_for;
  const Counter withdrawals = withdrawals_of(label);
  const std::uint64_t epoch = withdrawals ? withdrawals->load(std::memory_order_acquire) : 0;
  return on_ui(label, [frame = std::move(frame), until, epoch](Window& w) -> Status {
    // Only an unmanaged window waits for its page: any other is shown as it is.
    if (!w.presented) {
      gtk_widget_show(w.widget);
      return ok();
    }
    w.presented->await(frame, until, epoch);
    return ok();
  });
}

GtkShell::Counter GtkShell::withdrawals_of(std::string_view label) const {
  std::lock_guard<std::mutex> held(facts_mutex_);
  auto it = withdrawals_.find(label);
  return it != withdrawals_.end() ? it->second : nullptr;
}

bool GtkShell::places_windows() const { return x11_display(); }

namespace {

std::vector<Monitor> read_monitors() {
  std::vector<Monitor> found;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return found;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor == nullptr) continue;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    Monitor m;
    const char* model = gdk_monitor_get_model(monitor);
    m.name = model != nullptr && *model != '\0' ? model : "monitor-" + std::to_string(i);
    m.x = area.x * scale;
    m.y = area.y * scale;
    m.width = static_cast<std::uint32_t>(std::max(0, area.width * scale));
    m.height = static_cast<std::uint32_t>(std::max(0, area.height * scale));
    m.scale = scale;
    found.push_back(std::move(m));
  }
  return found;
}

}  // namespace

void GtkShell::refresh_monitors() {
  auto found = read_monitors();
  std::lock_guard<std::mutex> held(facts_mutex_);
  monitors_ = std::move(found);
}

void GtkShell::follow_monitors() {
  refresh_monitors();
  auto refresh = +[](gpointer data) { static_cast<GtkShell*>(data)->refresh_monitors(); };
  if (GdkScreen* screen = gdk_screen_get_default()) {
    g_signal_connect_swapped(screen, "monitors-changed", G_CALLBACK(refresh), this);
    g_signal_connect_swapped(screen, "size-changed", G_CALLBACK(refresh), this);
  }
  if (GdkDisplay* display = gdk_display_get_default()) {
    g_signal_connect_swapped(display, "monitor-added", G_CALLBACK(refresh), this);
    g_signal_connect_swapped(display, "monitor-removed", G_CALLBACK(refresh), this);
  }
}

Result<std::vector<Monitor>> GtkShell::monitors() {
  // On the UI thread the windowing layer is read as it stands; elsewhere the list it last
  // reported, which changes only as the UI thread learns of a change, so a busy UI thread delays
  // nothing and is never taken for a monitor gone.
  if (on_ui_thread()) refresh_monitors();
  std::lock_guard<std::mutex> held(facts_mutex_);
  if (!monitors_ || monitors_->empty()) return fail(kMonitorsMissing);
  return *monitors_;
}

Status GtkShell::emit(std::string_view label, std::string_view event, const Json& payload) {
  auto text = dump_json(payload);
  if (!text) return fail(text.error());
  if (!mirror_.get(label)) return fail(kWindowMissing, label);
  post_to_ui([this, name = std::string(label), event_name = std::string(event), json = std::move(*text)] {
    auto it = windows_.find(name);
    if (it == windows_.end()) return;
    Window& window = *it->second;
    if (window.view == nullptr || !window.listening.contains(event_name)) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event_name.c_str()));
    g_variant_builder_add(&builder, "{sv}", "json", g_variant_new_string(json.c_str()));
    call_page(window.view, "window.__kadrelIpc && window.__kadrelIpc.__event(event, json);",
              g_variant_builder_end(&builder));
  });
  return ok();
}

void GtkShell::exit(int code) {
  run_on_ui([this, code] {
    if (quitting_) return;
    quitting_ = true;
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

int GtkShell::run_loop() {
  if (!quitting_) gtk_main();
  return exit_code_;
}

}  // namespace kadrel::platform::linux_desktop
