#include "platform/linux/shell_window.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/linux/automation.hpp"
#include "platform/linux/navigation_guard.hpp"
#include "platform/linux/ui_thread.hpp"

namespace kadrel::platform::linux_desktop {

namespace {

// ---- GTK's signals, forwarded to the window --------------------------------------------------

ShellWindow& self(gpointer data) { return *static_cast<ShellWindow*>(data); }

void on_map(GtkWidget*, gpointer data) { self(data).on_mapped(true); }
void on_unmap(GtkWidget*, gpointer data) { self(data).on_mapped(false); }
void on_realize(GtkWidget*, gpointer data) { self(data).on_realized(); }
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) { return self(data).on_close_requested(); }
void on_destroy(GtkWidget*, gpointer data) { self(data).on_destroyed(); }
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) self(data).on_load_started();
  if (event == WEBKIT_LOAD_COMMITTED) self(data).on_load_committed();
}
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri != nullptr && *uri != '\0') self(data).asked_for(uri);
}
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  self(data).on_load_failed(uri, error);
  return FALSE;  // WebKit's own page says what failed meanwhile
}
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  self(data).web_process_ended(reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API);
}
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  return self(data).on_user_message(message);
}
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  return self(data).on_decide_policy(decision, type);
}
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  self(data).on_page_message(value, reply);
  return TRUE;  // answered, or left pending, here only
}
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;  // no browser menu (reload, inspect) in the application's windows
}

// ---- Answers to a page -----------------------------------------------------------------------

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

void on_page_called(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A page that went away or replaced its document has nobody left to answer.
  g_clear_error(&error);
  if (value != nullptr) g_object_unref(value);
}

// ---- Navigations ------------------------------------------------------------------------------

WebKitNavigationAction* navigation_action(WebKitPolicyDecision* decision) {
  return webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
}

std::string request_uri(WebKitPolicyDecision* decision) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(navigation_action(decision));
  const char* uri = webkit_uri_request_get_uri(request);
  return uri != nullptr ? uri : "";
}

// Whether a response would be saved rather than shown: one the page marks as an attachment, or
// of a type the view cannot show. No window of the program downloads anything.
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

}  // namespace

// ---- Made --------------------------------------------------------------------------------------

ShellWindow::ShellWindow(Host& host, WindowDescription description, Web web)
    : host_(host),
      description_(std::move(description)),
      app_page_(!is_absolute_url(description_.page) || is_app_uri(description_.page)) {
  make_widget();
  make_bridge();
  make_view(web);
  connect_signals();
}

ShellWindow::~ShellWindow() { teardown(); }

void ShellWindow::make_widget() {
  const WindowDescription& d = description_;
  // An unmanaged window's page renders where no screen shows it; the screen shows its snapshots
  // in a window of their own (PresentedWindow), which no window manager places, decorates,
  // focuses or lists.
  widget_ = d.unmanaged ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget_);
  gtk_window_set_title(window, d.title.c_str());
  gtk_window_set_role(window, d.label.c_str());
  gtk_window_set_default_size(window, std::max(1, d.width), std::max(1, d.height));
  if (d.min_width > 0 || d.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = d.min_width;
    hints.min_height = d.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, d.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, d.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(window, d.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window, d.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, d.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, d.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, d.focusable ? TRUE : FALSE);
  if (d.transparent && !d.unmanaged) {
    GdkScreen* screen = gtk_widget_get_screen(widget_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget_, visual);
    gtk_widget_set_app_paintable(widget_, TRUE);
  }
}

// The window's own message handler, through which its page's calls come (so the caller is known
// from where a message arrives), and the page side of the bridge at document start.
void ShellWindow::make_bridge() {
  content_ = webkit_user_content_manager_new();
  if (description_.permission_set.empty() || !app_page_) return;
  g_signal_connect(content_, "script-message-with-reply-received::kadrel", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "kadrel", nullptr);
  const std::string allowed = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  const std::string source(bridge_script());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

void ShellWindow::make_view(const Web& web) {
  const WindowDescription& d = description_;
  const gboolean automated = automation::controls(d.label) ? TRUE : FALSE;
  view_ = WEBKIT_WEB_VIEW(web.related != nullptr
                              ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", web.related, "user-content-manager",
                                             content_, "is-controlled-by-automation", automated, nullptr)
                              : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web.context, "user-content-manager",
                                             content_, "is-controlled-by-automation", automated, nullptr));
  automation::offer_view(d.label, view_);
  g_object_unref(content_);  // the view keeps it
  if (description_.permission_set.empty() || !app_page_) content_ = nullptr;  // no bridge to disconnect
  if (web.private_context) g_object_unref(web.context);  // it ends with the view
  guarded_view_ = web.navigation_guard != nullptr;
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The application's opaque pages are painted by the CPU into one surface that the window
  // draws. With WebKit's compositing each repaint went through tiles and GL textures that the
  // web process kept (5 to 20 MiB more at every health collection, besides the compositor's
  // threads); these pages have no 3D, video at rest or animation that would need it. The
  // offscreen pages of unmanaged windows, which the screen sees only through their snapshots,
  // need no more. Transparent and outside pages keep WebKit's default.
  if (app_page_ && (!d.transparent || d.unmanaged)) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (d.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  gtk_container_add(GTK_CONTAINER(widget_), GTK_WIDGET(view_));
}

void ShellWindow::connect_signals() {
  g_signal_connect(widget_, "map", G_CALLBACK(on_map), this);
  g_signal_connect(widget_, "unmap", G_CALLBACK(on_unmap), this);
  g_signal_connect(widget_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(widget_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(widget_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(linux_desktop::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  if (description_.on_load_failed) {
    g_signal_connect(view_, "load-failed", G_CALLBACK(linux_desktop::on_load_failed), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
  }
  if (guarded_view_) g_signal_connect(view_, "user-message-received", G_CALLBACK(linux_desktop::on_user_message), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  if (app_page_) g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
}

void ShellWindow::start() {
  publish(false);
  if (description_.unmanaged) {
    PresentedWindow::Options shown;
    shown.title = description_.title;
    shown.role = description_.label;
    shown.on_screen_changed = [this] { publish(); };
    presented_ = std::make_unique<PresentedWindow>(view_, std::move(shown));
    host_.count_withdrawals(label(), presented_->withdrawals());
    presented_->size_to(static_cast<std::uint32_t>(std::max(1, description_.width)),
                        static_cast<std::uint32_t>(std::max(1, description_.height)));
  }
  gtk_widget_show(GTK_WIDGET(view_));
  load_page();
  // An offscreen window renders only once shown; no screen ever shows it.
  if (description_.visible || description_.unmanaged) gtk_widget_show(widget_);
}

WebKitWebView* ShellWindow::shareable_view() const {
  if (view_ == nullptr || !app_page_ || description_.private_browsing || description_.unmanaged) return nullptr;
  return view_;
}

// ---- Shown, hidden, destroyed ------------------------------------------------------------------

void ShellWindow::show() {
  resume_page();
  if (!presented_) gtk_widget_show(widget_);
}

void ShellWindow::hide() {
  if (presented_) {
    presented_->withdraw();
  } else {
    gtk_widget_hide(widget_);
  }
}

void ShellWindow::destroy() { gtk_widget_destroy(widget_); }  // on_destroyed follows

void ShellWindow::on_destroyed() {
  teardown();
  host_.forget(label());  // deletes this window: nothing of it is touched after
}

// The one teardown, whether GTK destroyed the window or its holder lets it go first.
void ShellWindow::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  if (content_ != nullptr) g_signal_handlers_disconnect_by_data(content_, this);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (widget_ != nullptr) g_signal_handlers_disconnect_by_data(widget_, this);
  // The picture leaves the screen while the window is still whole; nothing is published after.
  presented_.reset();
  // The view of a window that shows kPageStopped is no child of the window: it goes with it.
  if (stopped_notice_ != nullptr && view_ != nullptr) {
    stopped_notice_ = nullptr;
    gtk_widget_destroy(GTK_WIDGET(view_));
    g_object_unref(view_);
  }
  // A window its holder lets go before GTK destroyed it goes from the screen now.
  if (widget_ != nullptr && !gtk_widget_in_destruction(widget_)) gtk_widget_destroy(widget_);
  widget_ = nullptr;
  view_ = nullptr;
  content_ = nullptr;
}

// ---- Its page's web process --------------------------------------------------------------------

void ShellWindow::load_page() { webkit_web_view_load_uri(view_, page_url(description_.page).c_str()); }

// A crash, the web engine's memory limit or the system ended the page's web process: the window
// would go on showing its last picture over a page that no longer answers. The page is loaded
// again in a new process, unless it ended too often lately.
void ShellWindow::web_process_ended(bool on_purpose) {
  // Nothing goes to the dead page any more: no event, and no paint report of it will come.
  listening_.clear();
  // The new process's navigation guard reports itself again before a redirect is followed.
  navigation_guarded_ = false;
  if (presented_) presented_->page_lost();
  publish();
  const std::int64_t now = g_get_monotonic_time();
  // A process ended on purpose (webkit_web_view_terminate_web_process) is no failure of the page.
  if (!on_purpose) page_ends_.push_back(now);
  while (!page_ends_.empty() && now - page_ends_.front() >= kPageEndsWindowSeconds * G_USEC_PER_SEC) {
    page_ends_.pop_front();
  }
  if (page_ends_.size() >= kPageEndsBeforeStop) {
    stop_page();
    host_.report_page(label(), PageRecovery::Stopped);
    return;
  }
  load_page();
  host_.report_page(label(), PageRecovery::Reloaded);
}

// A managed window shows a sentence in place of its page, which needs no web process; an
// unmanaged window has nothing on screen but its last picture, which the core takes off as usual.
void ShellWindow::stop_page() {
  page_stopped_ = true;
  publish();
  if (presented_) return;
  GtkWidget* view = GTK_WIDGET(view_);
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(widget_), view);
  GtkWidget* notice = gtk_label_new(kPageStopped);
  gtk_label_set_line_wrap(GTK_LABEL(notice), TRUE);
  gtk_label_set_justify(GTK_LABEL(notice), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(notice), 60);
  gtk_widget_set_margin_start(notice, 32);
  gtk_widget_set_margin_end(notice, 32);
  gtk_container_add(GTK_CONTAINER(widget_), notice);
  gtk_widget_show(notice);
  stopped_notice_ = notice;
}

void ShellWindow::resume_page() {
  if (!page_stopped_) return;
  page_stopped_ = false;
  page_ends_.clear();
  if (stopped_notice_ != nullptr) {
    gtk_widget_destroy(stopped_notice_);  // out of the window
    stopped_notice_ = nullptr;
    gtk_container_add(GTK_CONTAINER(widget_), GTK_WIDGET(view_));
    g_object_unref(view_);  // the window holds it again
  }
  publish();
  load_page();
}

// ---- Requests of the shell ---------------------------------------------------------------------

void ShellWindow::focus() { gtk_window_present(GTK_WINDOW(widget_)); }

void ShellWindow::unminimize() { gtk_window_deiconify(GTK_WINDOW(widget_)); }

void ShellWindow::move_to(std::int32_t x, std::int32_t y) {
  if (presented_) {
    presented_->move_to(x, y);  // for its next picture
    return;
  }
  const int scale = std::max(1, gtk_widget_get_scale_factor(widget_));
  gtk_window_move(GTK_WINDOW(widget_), x / scale, y / scale);
}

void ShellWindow::size_to(std::uint32_t width, std::uint32_t height) {
  const int scale = std::max(1, gtk_widget_get_scale_factor(widget_));
  const int logical_width = std::max(1, static_cast<int>(width) / scale);
  const int logical_height = std::max(1, static_cast<int>(height) / scale);
  // The same size again changes nothing: a page laid out anew (every frame's synchronisation
  // sets the size) would be painted whole again, which costs a large monitor dearly.
  int current_width = 0;
  int current_height = 0;
  gtk_window_get_size(GTK_WINDOW(widget_), &current_width, &current_height);
  if (current_width != logical_width || current_height != logical_height) {
    gtk_window_set_default_size(GTK_WINDOW(widget_), logical_width, logical_height);
    gtk_window_resize(GTK_WINDOW(widget_), logical_width, logical_height);
  }
  if (presented_) {
    // The page lays out at the new size offscreen; the picture on screen keeps its own.
    presented_->size_to(static_cast<std::uint32_t>(logical_width * scale),
                        static_cast<std::uint32_t>(logical_height * scale));
  }
}

void ShellWindow::ignore_cursor_events(bool ignore) {
  ignore_cursor_ = ignore;
  apply_input_shape();
}

void ShellWindow::apply_input_shape() {
  // GTK recomputes the window's input shape from the widget's own when it sizes the window,
  // so the region is set on the widget and on its GDK window.
  GdkWindow* gdk_window = gtk_widget_get_window(widget_);
  if (ignore_cursor_) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget_, empty);
    if (gdk_window != nullptr) gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(widget_, nullptr);
    if (gdk_window != nullptr) gdk_window_input_shape_combine_region(gdk_window, nullptr, 0, 0);
  }
}

void ShellWindow::show_when_painted(Json frame, std::chrono::steady_clock::time_point until, std::uint64_t epoch) {
  // Only an unmanaged window waits for its page: any other is shown as it is.
  if (!presented_) {
    gtk_widget_show(widget_);
    return;
  }
  presented_->await(std::move(frame), until, epoch);
}

void ShellWindow::emit(const std::string& event, const std::string& json) {
  if (view_ == nullptr || !listening_.contains(event)) return;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&builder, "{sv}", "json", g_variant_new_string(json.c_str()));
  webkit_web_view_call_async_javascript_function(view_, "window.__kadrelIpc && window.__kadrelIpc.__event(event, json);",
                                                 -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                 on_page_called, nullptr);
}

void ShellWindow::restacked(const StackChange& change) {
  if (presented_) presented_->restacked(change.window, change.above, change.mapped);
}

// What workers may read of the window: on screen (mapped; for an unmanaged window, its picture
// shown), and the events its page listens to.
void ShellWindow::publish(std::optional<bool> mapped) {
  WindowMirror::Facts facts;
  if (!mapped) mapped = widget_ != nullptr && gtk_widget_get_mapped(widget_);
  facts.visible = presented_ ? presented_->on_screen() : *mapped;
  for (const auto& [event, count] : listening_) facts.listening.push_back(event);
  facts.page_stopped = page_stopped_;
  facts.screen_unusable = presented_ && presented_->screen_unusable();
  host_.publish(label(), std::move(facts));
}

// ---- GTK's signals -----------------------------------------------------------------------------

void ShellWindow::on_mapped(bool mapped) { publish(mapped); }

void ShellWindow::on_realized() { apply_input_shape(); }

bool ShellWindow::on_close_requested() {
  if (!description_.on_close_requested) return false;  // closes and destroys
  auto callback = description_.on_close_requested;
  try {
    callback();
  } catch (...) {
  }
  return true;
}

void ShellWindow::on_load_started() {
  // A refusal of the guard belongs to the load before.
  guard_refused_ = false;
}

void ShellWindow::on_load_committed() {
  // A new document has no listeners yet.
  listening_.clear();
  publish();
}

void ShellWindow::on_load_failed(const char* uri, const GError* error) {
  // Refused by the window itself (a navigation, a download, a redirect its navigation guard
  // cancelled): the page stays where it was.
  if (std::exchange(guard_refused_, false)) return;
  if (error != nullptr && error->domain == WEBKIT_POLICY_ERROR) return;
  // Replaced by another load of the view, which goes on and ends in turn. WebKit does not always
  // count that one as under way yet when it cancels the first (it was asked for before the first
  // one had started), but the view was sent to another address meanwhile.
  if (view_ == nullptr || webkit_web_view_is_loading(view_)) return;
  const bool cancelled = error != nullptr && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                              g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  if (cancelled && uri != nullptr && asked_uri_ != uri) return;
  // After this signal: the holder may well destroy the window.
  post_to_ui([told = description_.on_load_failed, failed = std::string(uri != nullptr ? uri : "")] {
    try {
      told(failed);
    } catch (...) {
    }
  });
}

bool ShellWindow::on_user_message(WebKitUserMessage* message) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, kNavigationGuardRefused) == 0) {
    guard_refused_ = true;  // the load it belongs to fails next
    return true;
  }
  if (g_strcmp0(name, kNavigationGuardReady) != 0) return false;
  navigation_guarded_ = true;
  return true;
}

bool ShellWindow::on_decide_policy(WebKitPolicyDecision* decision, int type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const std::string uri = request_uri(decision);
    webkit_policy_decision_ignore(decision);
    if (app_page_ && (uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:") ||
                      uri.starts_with("tel:"))) {
      host_.bridge().open_external(label(), uri);
    }
    return true;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    if (response_is_download(decision)) {
      webkit_policy_decision_ignore(decision);  // the page stays where it was
    } else {
      webkit_policy_decision_use(decision);
    }
    return true;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return false;
  if (navigation_allowed(decision)) {
    asked_for(request_uri(decision));
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return true;
}

bool ShellWindow::navigation_allowed(WebKitPolicyDecision* decision) {
  const std::string uri = request_uri(decision);
  if (description_.allow_navigation) {
    // A redirect's target comes without the user name and password of its Location, which
    // the navigation guard judges once this has let it go: unwatched, no redirect is followed.
    bool allowed = false;
    try {
      allowed = description_.allow_navigation(uri);
    } catch (...) {
      allowed = false;
    }
    if (allowed && !navigation_guarded_ && webkit_navigation_action_is_redirect(navigation_action(decision))) {
      unguarded_redirect();
      return false;
    }
    return allowed;
  }
  // A window of the application never leaves the application's pages.
  if (app_page_) return is_app_uri(uri);
  return true;
}

// No redirect can be followed in the window: its holder is told once, after this signal (it may
// well destroy the window).
void ShellWindow::unguarded_redirect() {
  if (unguarded_told_ || !description_.on_unguarded_redirect) return;
  unguarded_told_ = true;
  post_to_ui([told = description_.on_unguarded_redirect] {
    try {
      told();
    } catch (...) {
    }
  });
}

// ---- Messages from its page --------------------------------------------------------------------

void ShellWindow::on_page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only pages of the application origin reach the core.
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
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
  const BridgePolicy& bridge = host_.bridge();
  if (message->kind == "invoke") {
    PageCall call;
    call.window = label();
    call.command = std::move(message->command);
    call.args = std::move(message->args);
    call.answer = std::move(answer);
    try {
      bridge.invoke(std::move(call));
    } catch (...) {
      // The handler answers its own failures; nothing escapes into GTK.
    }
    return;
  }
  if (message->kind == "painted") {
    if (!bridge.may_report_paint(description_.permission_set)) return refuse(kPaintReportRefused);
    if (presented_ == nullptr) return refuse(kPaintReportUnexpected);
    if (auto accepted = presented_->painted(message->frame); !accepted) return refuse(accepted.error());
    answer(true, "null");
    return;
  }
  if (!bridge.may_listen(description_.permission_set)) return refuse(kListenRefused);
  if (message->kind == "listen") {
    listen(message->event);
    answer(true, "null");
    if (description_.on_listen) {
      auto callback = description_.on_listen;
      try {
        callback(message->event);
      } catch (...) {
      }
    }
    return;
  }
  unlisten(message->event);
  answer(true, "null");
}

void ShellWindow::listen(const std::string& event) {
  if (++listening_[event] == 1) publish();
  if (presented_ && listening_.size() == 1 && listening_.begin()->second == 1) presented_->page_ready();
}

void ShellWindow::unlisten(const std::string& event) {
  auto it = listening_.find(event);
  if (it == listening_.end() || --it->second > 0) return;
  listening_.erase(it);
  publish();
}

}  // namespace kadrel::platform::linux_desktop
