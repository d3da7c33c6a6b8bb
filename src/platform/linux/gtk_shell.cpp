#include "platform/linux/gtk_shell.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/linux/automation.hpp"
#include "platform/linux/navigation_guard.hpp"
#include "platform/linux/pixbuf.hpp"
#include "platform/linux/ui_thread.hpp"
#include "platform/linux/x11_display.hpp"

namespace kadrel::platform::linux_desktop {

namespace {

// What the only shell of the process serves; the scheme handler is registered once and finds it
// here.
std::atomic<const GtkShell::Options*> current_options{nullptr};

// ---- The application scheme ------------------------------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  const GtkShell::Options* served_options = current_options.load();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto refuse = [request](const std::string& why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  if (served_options == nullptr || uri == nullptr || !is_app_uri(uri)) {
    refuse(std::string(kAssetMissing) + " : " + (uri != nullptr ? uri : ""));
    return;
  }
  if (served_options->assets == nullptr) {
    refuse(kAssetMissing);
    return;
  }
  auto served = serve_asset(*served_options->assets, path != nullptr ? path : "",
                            served_options->content_security_policy);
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
// refused before any byte is written (ShellWindow::on_decide_policy), and a download that starts anyway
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

}  // namespace

GtkShell::GtkShell(Options options) : options_(std::move(options)) {
  if (options_.web_process_modules.empty()) {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) options_.web_process_modules = (program.parent_path() / kWebProcessModules).string();
  }
  adopt_ui_thread();
  current_options.store(&options_);
  follow_x11_stacking([this](const StackChange& change) {
    for (auto& [label, window] : windows_) window->restacked(change);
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
  // Each window goes as it would by destroy(); one that is somehow not forgotten goes all the same.
  while (!windows_.empty()) {
    ShellWindow* window = windows_.begin()->second.get();
    window->destroy();
    if (!windows_.empty() && windows_.begin()->second.get() == window) windows_.erase(windows_.begin());
  }
  g_object_unref(app_context_);
  const Options* self = &options_;
  current_options.compare_exchange_strong(self, nullptr);
}

void GtkShell::set_bridge(BridgePolicy policy) { bridge_ = std::move(policy); }

void GtkShell::set_page_recovery_report(std::function<void(std::string_view, PageRecovery)> report) {
  page_recovery_report_ = std::move(report);
}

void GtkShell::publish(std::string_view label, WindowMirror::Facts facts) { mirror_.set(label, std::move(facts)); }

void GtkShell::count_withdrawals(std::string_view label, Counter withdrawals) {
  std::lock_guard<std::mutex> held(facts_mutex_);
  withdrawals_.insert_or_assign(std::string(label), std::move(withdrawals));
}

void GtkShell::report_page(std::string_view label, PageRecovery recovery) {
  if (!page_recovery_report_) return;
  auto report = page_recovery_report_;
  try {
    report(label, recovery);
  } catch (...) {
    // The report is the wiring's; nothing escapes into GTK.
  }
}

void GtkShell::forget(std::string_view label) {
  const std::string name(label);  // the window that names it goes below
  {
    std::lock_guard<std::mutex> held(facts_mutex_);
    withdrawals_.erase(name);
  }
  mirror_.erase(name);
  windows_.erase(name);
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
  ShellWindow::Host& host = *this;
  auto window = std::make_unique<ShellWindow>(host, description, web_for(description));
  ShellWindow& made = *window;
  windows_.emplace(description.label, std::move(window));
  made.start();
  return ok();
}

ShellWindow::Web GtkShell::web_for(const WindowDescription& description) const {
  ShellWindow::Web web;
  const bool app_page = !is_absolute_url(description.page) || is_app_uri(description.page);
  // The navigation guard watches the pages of a window with a navigation hook.
  if (description.allow_navigation && !options_.web_process_modules.empty()) {
    web.navigation_guard = options_.web_process_modules.c_str();
  }
  // A private window has a context of its own, which ends with its view.
  if (description.private_browsing) {
    web.context = new_context(app_page, web.navigation_guard);
    web.private_context = true;
    return web;
  }
  web.context = app_context_;
  // An unmanaged window's page shares the web process of an application window already open:
  // it loads in tens of milliseconds instead of half a second, and without a process of its own
  // (about 190 MB less).
  if (description.unmanaged) {
    for (const auto& [label, other] : windows_) {
      if (WebKitWebView* view = other->shareable_view()) {
        web.related = view;
        break;
      }
    }
  }
  return web;
}

Status GtkShell::on_ui(std::string_view label, std::function<void(ShellWindow&)> action) {
  if (on_ui_thread()) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail(kWindowMissing, label);
    action(*it->second);
    return ok();
  }
  if (!mirror_.get(label)) return fail(kWindowMissing, label);
  post_to_ui([this, name = std::string(label), action = std::move(action)] {
    auto it = windows_.find(name);
    if (it != windows_.end()) action(*it->second);
  });
  return ok();
}

Status GtkShell::show(std::string_view label) {
  return on_ui(label, [](ShellWindow& w) { w.show(); });
}

Status GtkShell::hide(std::string_view label) {
  // Counted at once: a picture that the UI thread finishes before it carries out this request
  // stays off the screen.
  if (Counter withdrawals = withdrawals_of(label)) withdrawals->fetch_add(1, std::memory_order_acq_rel);
  return on_ui(label, [](ShellWindow& w) { w.hide(); });
}

Status GtkShell::focus(std::string_view label) {
  return on_ui(label, [](ShellWindow& w) { w.focus(); });
}

Status GtkShell::unminimize(std::string_view label) {
  return on_ui(label, [](ShellWindow& w) { w.unminimize(); });
}

Status GtkShell::destroy(std::string_view label) {
  return on_ui(label, [](ShellWindow& w) { w.destroy(); });
}

Status GtkShell::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return on_ui(label, [x, y](ShellWindow& w) { w.move_to(x, y); });
}

Status GtkShell::set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  return on_ui(label, [width, height](ShellWindow& w) { w.size_to(width, height); });
}

Status GtkShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return on_ui(label, [ignore](ShellWindow& w) { w.ignore_cursor_events(ignore); });
}

Status GtkShell::show_when_painted(std::string_view label, Json frame, std::chrono::milliseconds valid_for) {
  // The frame's end and the withdrawals asked so far are read now, on the caller's side: the UI
  // thread may carry the request out late.
  const auto until = std::chrono::steady_clock::now() + valid_for;
  const Counter withdrawals = withdrawals_of(label);
  const std::uint64_t epoch = withdrawals ? withdrawals->load(std::memory_order_acquire) : 0;
  return on_ui(label, [frame = std::move(frame), until, epoch](ShellWindow& w) { w.show_when_painted(frame, until, epoch); });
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
    if (auto it = windows_.find(name); it != windows_.end()) it->second->emit(event_name, json);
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
