// Login windows on the real shell and a virtual display: each one starts with no cookie, no
// storage and no cache of an earlier one, no web view writes WebKit data under the user's
// folders, no window of the program downloads anything, and the login window reaches the
// sign-in's redirect only with a target free of user name and password. HOME, the XDG folders
// and the user's Downloads folder point into a fresh temporary folder before GTK and WebKit
// start (see main). Run under xvfb-run and dbus-run-session (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "auth/login.hpp"
#include "auth/loopback.hpp"
#include "context/config.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/test_assets.hpp"
#include "support/gtk_loop.hpp"
#include "support/test_app.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;
using kadrel::testing::patient;
using kadrel::testing::spin;

std::filesystem::path home_folder;  // set by main before anything starts

// What a login page of the back end does with a web session: persistent cookies named after the
// sign-in ("/?essai=N"), a cacheable page, and local storage. The page reports what it found
// before it wrote its own mark.
constexpr const char* kLoginPage = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
const before = localStorage.getItem('mark');
localStorage.setItem('mark', location.search);
fetch('/report?storage=' + encodeURIComponent(String(before)) + '&cookie=' + encodeURIComponent(document.cookie));
</script></body></html>)";

// A one-request-per-connection HTTP server on 127.0.0.1 that records each request's first line
// and Cookie header, and answers the targets given to `redirect` with a 302 to their Location.
// It resets the connection of a request for "/reset…" or "/tuvik-auth…" unanswered, and
// answers "/slow…" with a login page after a second.
class PageServer {
 public:
  struct Request {
    std::string target;
    std::string cookie;
  };

  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PageServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }
  // Answers `target` with a 302 whose Location is `location`, byte for byte.
  void redirect(const std::string& target, const std::string& location) {
    std::lock_guard lock(mutex_);
    redirects_[target] = location;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Request> requests_for(std::string_view prefix) const {
    std::vector<Request> found;
    for (auto& request : requests()) {
      if (request.target.starts_with(prefix)) found.push_back(request);
    }
    return found;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd watch{fd_, POLLIN, 0};
      if (::poll(&watch, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string head;
    char buffer[4096];
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd watch{client, POLLIN, 0};
      if (::poll(&watch, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    Request request;
    const auto first_space = head.find(' ');
    const auto second_space = head.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    request.target = head.substr(first_space + 1, second_space - first_space - 1);
    for (const std::string name : {"\r\nCookie: ", "\r\ncookie: "}) {
      if (auto at = head.find(name); at != std::string::npos) {
        const auto from = at + name.size();
        request.cookie = head.substr(from, head.find("\r\n", from) - from);
      }
    }
    std::string location;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (auto it = redirects_.find(request.target); it != redirects_.end()) location = it->second;
    }
    if (request.target.starts_with("/reset") || request.target.starts_with("/tuvik-auth")) {
      const linger reset{1, 0};  // closed with a reset, not a clean end
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      return;
    }
    if (request.target.starts_with("/slow")) std::this_thread::sleep_for(1s);
    std::string reply;
    if (!location.empty()) {
      reply = "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else if (request.target.starts_with("/?essai=") || request.target.starts_with("/slow")) {
      const std::string body = kLoginPage;
      const std::string which = request.target.substr(request.target.find('=') + 1);
      reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
              "Set-Cookie: web-session=" + which + "; Path=/; Max-Age=86400; HttpOnly\r\n"
              "Set-Cookie: visible=" + which + "; Path=/; Max-Age=86400\r\n"
              "Cache-Control: public, max-age=86400\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    } else if (request.target.starts_with("/report")) {
      reply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    } else if (request.target == "/attachment" || request.target == "/unviewable" || request.target == "/plain") {
      // A file the page offers to save, one of a type no web view shows, and a plain text.
      const std::string body = "contenu du fichier\n";
      const std::string type = request.target == "/unviewable" ? "application/x-kadrel-archive" : "text/plain";
      const std::string disposition =
          request.target == "/attachment" ? "Content-Disposition: attachment; filename=\"releve.txt\"\r\n" : "";
      reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + disposition +
              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    } else {
      reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::map<std::string, std::string> redirects_;
};

// Every file under the temporary home, but for the caches of fonts, shaders and media plugins
// that the graphics and media stacks keep there whatever the program does, and the folder list
// main writes.
std::vector<std::string> files_under_home() {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(home_folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory() && (name == "fontconfig" || name == "mesa_shader_cache" ||
                               name == "mesa_shader_cache_db" || name == "dconf" || name == "gstreamer-1.0")) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string relative = std::filesystem::relative(it->path(), home_folder).string();
    if (!it->is_directory() && relative != "config/user-dirs.dirs") found.push_back(relative);
  }
  return found;
}

TEST(PrivateLoginWindow, KeepsNothingForTheNextSignInAndNothingOnDisk) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  testing::TestAssets assets;
  assets.add("/index.html", "<!doctype html><html><body>Accueil</body></html>");
  GtkShell shell({&assets.table(), std::string(context::kContentSecurityPolicy), std::nullopt});
  testing::TestApp test;
  test->platform.shell = &shell;
  PageServer server;
  const std::string origin = server.origin();
  const std::string redirect = "http://127.0.0.1:9/kadrel/callback";

  // The application's own window is open throughout, as in the program.
  WindowDescription main;
  main.label = "main";
  main.page = "index.html";
  ASSERT_TRUE(shell.create_window(main));

  auto sign_in = [&](std::uint64_t generation) -> PageServer::Request {
    const std::size_t reports = server.requests_for("/report").size();
    EXPECT_TRUE(auth::open_login_window(test.app(), origin + "/?essai=" + std::to_string(generation), origin,
                                        redirect, generation));
    spin(patient(30s), [&] { return server.requests_for("/report").size() > reports; });
    const auto found = server.requests_for("/report");
    if (found.size() <= reports) return {"no report", ""};
    return found.back();
  };

  const auto first = sign_in(1);
  ASSERT_NE(first.target, "no report");
  // Within its own window the session works: the cookies come back and the storage was empty.
  EXPECT_EQ(first.cookie, "web-session=1; visible=1");
  EXPECT_EQ(first.target, "/report?storage=null&cookie=visible%3D1");

  auth::close_login_window(test.app(), 1);
  spin(patient(5s), [&] { return !shell.window_exists("tuvik-login-1"); });
  ASSERT_FALSE(shell.window_exists("tuvik-login-1"));

  const auto second = sign_in(2);
  ASSERT_NE(second.target, "no report");
  // Only the second page's own cookies, and no mark of the first page.
  EXPECT_EQ(second.cookie, "web-session=2; visible=2");
  EXPECT_EQ(second.target, "/report?storage=null&cookie=visible%3D2");
  // The page itself came from the server again, not from a cache, and without a cookie.
  const auto pages = server.requests_for("/?essai=2");
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages.front().cookie, "");

  auth::close_login_window(test.app(), 2);
  (void)shell.destroy("main");
  spin(1s, [] { return false; });
  const auto files = files_under_home();
  std::string listed;
  for (const auto& file : files) listed += file + "\n";
  EXPECT_TRUE(files.empty()) << listed;
}

// The web view of a window of the shell, found as a desktop would see it: by its role.
WebKitWebView* view_of(std::string_view label) {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr && found == nullptr; it = it->next) {
    auto* window = GTK_WINDOW(it->data);
    const char* role = gtk_window_get_role(window);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (role != nullptr && label == role && child != nullptr && WEBKIT_IS_WEB_VIEW(child)) {
      found = WEBKIT_WEB_VIEW(child);
    }
  }
  g_list_free(windows);
  return found;
}

// What a view's loads and its context's downloads did: each navigation put to the window's
// judgement (its address as WebKit hands it over), each load started and each that ended
// (finished, with the address shown then, or failed), each download started and each that ended
// (WebKit tells both a completed and a failed download as finished).
class ViewWatch {
 public:
  explicit ViewWatch(WebKitWebView* view)
      : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
        context_(WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(view)))) {
    // Seen before the shell's own handler decides.
    judging_ = g_signal_add_emission_hook(
        g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0,
        +[](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
          auto* watch = static_cast<ViewWatch*>(data);
          if (g_value_get_object(&values[0]) == watch->view_ &&
              g_value_get_enum(&values[2]) == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
            watch->judged_.push_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
          }
          return TRUE;
        },
        this, nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                       auto* watch = static_cast<ViewWatch*>(data);
                       if (event == WEBKIT_LOAD_STARTED) watch->started_.push_back(webkit_web_view_get_uri(v));
                       if (event == WEBKIT_LOAD_FINISHED) watch->finished_.push_back(webkit_web_view_get_uri(v));
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer data) -> gboolean {
                       ++static_cast<ViewWatch*>(data)->failed_;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(context_, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                       auto* watch = static_cast<ViewWatch*>(data);
                       ++watch->downloads_;
                       g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer self) {
                                          ++static_cast<ViewWatch*>(self)->downloads_ended_;
                                        }),
                                        watch);
                     }),
                     this);
  }
  ~ViewWatch() {
    g_signal_remove_emission_hook(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), judging_);
    g_signal_handlers_disconnect_by_data(context_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(context_);
    g_object_unref(view_);
  }
  ViewWatch(const ViewWatch&) = delete;
  ViewWatch& operator=(const ViewWatch&) = delete;

  int failed() const { return failed_; }
  int downloads() const { return downloads_; }
  bool downloads_settled() const { return downloads_ended_ == downloads_; }
  std::size_t loads() const { return finished_.size(); }
  std::string last_shown() const { return finished_.empty() ? std::string() : finished_.back(); }
  const std::vector<std::string>& judged() const { return judged_; }
  const std::vector<std::string>& started() const { return started_; }

 private:
  WebKitWebView* view_;
  WebKitWebContext* context_;
  gulong judging_ = 0;
  std::vector<std::string> judged_;
  std::vector<std::string> started_;
  std::vector<std::string> finished_;
  int failed_ = 0;
  int downloads_ = 0;
  int downloads_ended_ = 0;
};

// Clicks a link with the download attribute, as a page's "Télécharger" button would.
void click_download_link(WebKitWebView* view, const std::string& href) {
  const std::string script = "const a = document.createElement('a'); a.href = '" + href +
                             "'; a.download = 'lien.txt'; document.body.appendChild(a); a.click();";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::string listed(const std::vector<std::string>& files) {
  std::string text;
  for (const auto& file : files) text += file + "\n";
  return text;
}

// A file offered as an attachment, a type the view cannot show and a link with the download
// attribute, in the login window and in the application's own window: each is refused, no file
// appears anywhere (the Downloads folder included), and the window goes on navigating.
TEST(Downloads, NoWindowSavesAFileAndEachStaysUsable) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  testing::TestAssets assets;
  assets.add("/index.html", "<!doctype html><html><body>Accueil</body></html>");
  assets.add("/other.html", "<!doctype html><html><body>Autre page</body></html>");
  assets.add("/archive.bin", std::string(64, '\x01'));
  assets.add("/notes.txt", "notes\n");
  GtkShell shell({&assets.table(), std::string(context::kContentSecurityPolicy), std::nullopt});
  testing::TestApp test;
  test->platform.shell = &shell;
  PageServer server;
  const std::string origin = server.origin();

  WindowDescription main;
  main.label = "main";
  main.page = "index.html";
  ASSERT_TRUE(shell.create_window(main));
  ASSERT_TRUE(auth::open_login_window(test.app(), origin + "/?essai=1", origin,
                                      "http://127.0.0.1:9/tuvik-auth", 1));
  spin(patient(30s), [] { return view_of("main") != nullptr && view_of("tuvik-login-1") != nullptr; });
  WebKitWebView* login = view_of("tuvik-login-1");
  WebKitWebView* app_view = view_of("main");
  ASSERT_TRUE(login != nullptr && app_view != nullptr);
  ViewWatch login_watch(login);
  ViewWatch app_watch(app_view);
  spin(patient(30s), [&] { return !server.requests_for("/report").empty() && app_watch.loads() > 0; });
  ASSERT_FALSE(server.requests_for("/report").empty());

  // A navigation whose answer would be saved ends as a failed load, nothing downloaded; a link
  // that asks for a download starts one that ends at once, unwritten.
  auto attempt = [](ViewWatch& watch, const std::function<void()>& act, bool link) {
    const int failed = watch.failed();
    const int downloads = watch.downloads();
    act();
    spin(patient(30s), [&] {
      return (link ? watch.downloads() > downloads : watch.failed() > failed) && watch.downloads_settled();
    });
    if (link) {
      EXPECT_GT(watch.downloads(), downloads) << "the link asked for no download";
    } else {
      EXPECT_GT(watch.failed(), failed) << "the navigation did not end";
    }
    EXPECT_TRUE(watch.downloads_settled());
    EXPECT_EQ(files_under_home(), std::vector<std::string>{}) << listed(files_under_home());
  };
  // The window goes on: it shows the next page it is sent to.
  auto still_navigates = [](ViewWatch& watch, WebKitWebView* view, const std::string& url) {
    const std::size_t loads = watch.loads();
    webkit_web_view_load_uri(view, url.c_str());
    spin(patient(30s), [&] { return watch.loads() > loads; });
    EXPECT_EQ(watch.last_shown(), url);
  };

  int page = 2;
  for (const char* path : {"/attachment", "/unviewable"}) {
    SCOPED_TRACE(path);
    attempt(login_watch, [&] { webkit_web_view_load_uri(login, (origin + path).c_str()); }, false);
    still_navigates(login_watch, login, origin + "/?essai=" + std::to_string(page++));
  }
  {
    SCOPED_TRACE("link in the login window");
    attempt(login_watch, [&] { click_download_link(login, "/plain"); }, true);
    still_navigates(login_watch, login, origin + "/?essai=" + std::to_string(page++));
  }
  {
    SCOPED_TRACE("the application's window");
    attempt(app_watch, [&] { webkit_web_view_load_uri(app_view, page_url("archive.bin").c_str()); }, false);
    still_navigates(app_watch, app_view, page_url("other.html"));
    attempt(app_watch, [&] { click_download_link(app_view, "/notes.txt"); }, true);
    still_navigates(app_watch, app_view, page_url("index.html"));
  }

  auth::close_login_window(test.app(), 1);
  (void)shell.destroy("main");
  spin(1s, [] { return false; });
  EXPECT_EQ(files_under_home(), std::vector<std::string>{}) << listed(files_under_home());
  EXPECT_TRUE(std::filesystem::is_empty(home_folder / "Downloads"));
}

// The sign-in's loopback listener waiting for the login window's redirect on a thread of its own,
// as the sign-in waits: the code it answers is the one the sign-in goes on to exchange.
class RedirectWait {
 public:
  static constexpr const char* kState = "etat";

  RedirectWait() {
    auto opened = auth::LoopbackListener::open();
    if (!opened) return;
    redirect_uri_ = opened->redirect_uri();
    host_ = "127.0.0.1:" + std::to_string(opened->port());
    auth::LoopbackTiming timing;
    timing.deadline = 200s;
    thread_ = std::thread([this, listener = std::move(*opened), timing]() mutable {
      auto outcome = auth::wait_for_redirect(std::move(listener), kState, cancel_, timing);
      std::lock_guard lock(mutex_);
      answer_ = outcome ? *outcome : "";
      ended_ = true;
    });
  }
  ~RedirectWait() {
    cancel_->cancel();
    if (thread_.joinable()) thread_.join();
  }
  RedirectWait(const RedirectWait&) = delete;
  RedirectWait& operator=(const RedirectWait&) = delete;

  const std::string& redirect_uri() const { return redirect_uri_; }
  // The redirect's target with a code of the sign-in's form (43 characters) ending in `last`,
  // after the scheme and, when given, the user name and password.
  std::string target(std::string_view credentials, char last) const {
    return std::string(credentials) + host_ + "/tuvik-auth?state=" + kState + "&code=" + std::string(42, 'c') + last;
  }
  bool ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::string code() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  std::string redirect_uri_;
  std::string host_;
  std::shared_ptr<auth::RedirectCancel> cancel_ = std::make_shared<auth::RedirectCancel>();
  std::thread thread_;
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::string answer_;
};

// A login window on the real shell with its page loaded, from a back end on another site than
// the loopback redirect (localhost and 127.0.0.1), as in the program.
struct LoginScene {
  explicit LoginScene(std::string web_process_modules)
      : shell({&assets.table(), std::string(context::kContentSecurityPolicy), std::nullopt,
               std::move(web_process_modules)}),
        origin("http://localhost:" + std::to_string(server.port())) {
    test->platform.shell = &shell;
  }
  ~LoginScene() {
    watch.reset();
    auth::close_login_window(test.app(), 1);
    spin(patient(5s), [&] { return !shell.window_exists("tuvik-login-1"); });
  }
  // Makes the sign-in of generation 1 pending, as its start does; gives its wait's cancel flag.
  std::shared_ptr<auth::RedirectCancel> sign_in_pending() {
    auto cancel = std::make_shared<auth::RedirectCancel>();
    auto account = test->auth.account.lock();
    EXPECT_TRUE(account);
    if (account) {
      (*account)->generation = 1;
      (*account)->pending = true;
      (*account)->cancel = cancel;
    }
    return cancel;
  }
  // Opens the window; false when it or its page did not come.
  bool open() {
    if (!auth::open_login_window(test.app(), origin + "/?essai=1", origin, wait.redirect_uri(), 1)) return false;
    spin(patient(30s), [] { return view_of("tuvik-login-1") != nullptr; });
    view = view_of("tuvik-login-1");
    if (view == nullptr) return false;
    watch = std::make_unique<ViewWatch>(view);
    spin(patient(30s), [&] { return !server.requests_for("/report").empty() && !webkit_web_view_is_loading(view); });
    return !server.requests_for("/report").empty() && !webkit_web_view_is_loading(view);
  }
  // Loads a page of the back end that answers with a redirect to `location`; true when the load
  // failed (the redirect refused) and the listener answered nothing. A load ends as finished,
  // after its failure if it failed.
  bool redirect_refused(const std::string& from, const std::string& location) {
    server.redirect(from, location);
    const int failed = watch->failed();
    const std::size_t loads = watch->loads();
    webkit_web_view_load_uri(view, (origin + from).c_str());
    spin(patient(30s), [&] { return watch->loads() > loads || wait.ended(); });
    return watch->failed() > failed && !wait.ended();
  }

  testing::TestAssets assets;
  GtkShell shell;
  testing::TestApp test;
  PageServer server;
  RedirectWait wait;
  const std::string origin;
  WebKitWebView* view = nullptr;
  std::unique_ptr<ViewWatch> watch;
};

// The target as the page asked for it: WebKit hands the window a redirect's target without the
// user name and password of its Location, and a link's with them. A login page that sends the
// window to the loopback redirect with them, by either, reaches nothing there and its code is
// never handed over for the exchange; the same redirect without them is followed.
TEST(LoginWindow, ReachesTheRedirectOnlyWithoutUserNameOrPassword) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  LoginScene scene(KADREL_WEB_PROCESS_MODULES);
  ASSERT_TRUE(scene.open());
  const RedirectWait& wait = scene.wait;

  struct Case {
    const char* name;
    std::string location;
  };
  const Case refused[] = {
      {"user name and password", "http://" + wait.target("u:p@", '1')},
      {"user name", "http://" + wait.target("u@", '2')},
      {"password", "http://" + wait.target(":p@", '3')},
      {"written relative to the page's scheme", "//" + wait.target("u:p@", '4')},
      {"upper-case scheme, a tab the parser drops", "HTTP://u\t:p@" + wait.target("", '5')},
  };
  int page = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string from = "/redirection/" + std::to_string(++page);
    EXPECT_TRUE(scene.redirect_refused(from, c.location)) << "code handed over: " << wait.code();
    EXPECT_EQ(scene.server.requests_for(from).size(), 1u);
  }
  {
    SCOPED_TRACE("a link");
    const std::string href = "http://" + wait.target("u:p@", '6');
    const std::size_t judged = scene.watch->judged().size();
    const std::string script = "const a = document.createElement('a'); a.href = '" + href +
                               "'; document.body.appendChild(a); a.click();";
    webkit_web_view_evaluate_javascript(scene.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    spin(patient(30s), [&] { return scene.watch->judged().size() > judged; });
    ASSERT_GT(scene.watch->judged().size(), judged);
    EXPECT_EQ(scene.watch->judged().back(), href);  // handed over as written
    // The window takes its navigations in turn: a link let go would have started its load
    // before the next page's.
    const std::size_t loads = scene.watch->loads();
    webkit_web_view_load_uri(scene.view, (scene.origin + "/?essai=2").c_str());
    spin(patient(30s), [&] { return scene.watch->loads() > loads; });
    EXPECT_EQ(scene.watch->last_shown(), scene.origin + "/?essai=2");
    for (const auto& started : scene.watch->started()) EXPECT_FALSE(started.starts_with("http://127.0.0.1")) << started;
    EXPECT_FALSE(wait.ended()) << "code handed over: " << wait.code();
  }
  {
    SCOPED_TRACE("without user name or password");
    scene.server.redirect("/redirection/ok", "http://" + wait.target("", 'k'));
    webkit_web_view_load_uri(scene.view, (scene.origin + "/redirection/ok").c_str());
    spin(patient(30s), [&] { return wait.ended(); });
    EXPECT_EQ(wait.code(), std::string(42, 'c') + 'k');
  }
}

// Without the navigation guard in its web process, the login window follows no redirect at all:
// it could not tell one that carries a user name or a password. Its sign-in, which could then
// never end, ends at that redirect with the window's failure, its window closed, and the journal
// says it once.
TEST(LoginWindow, FollowsNoRedirectWithoutItsNavigationGuard) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  const auto empty = home_folder / "no-guard";
  std::filesystem::create_directories(empty);
  LoginScene scene(empty.string());
  const auto cancel = scene.sign_in_pending();
  ASSERT_TRUE(scene.open());
  scene.server.redirect("/redirection/ok", "http://" + scene.wait.target("", 'k'));
  webkit_web_view_load_uri(scene.view, (scene.origin + "/redirection/ok").c_str());
  EXPECT_TRUE(spin(patient(30s), [&] { return !scene.shell.window_exists("tuvik-login-1"); })) << "the window closes";
  EXPECT_EQ(scene.server.requests_for("/redirection/ok").size(), 1u);
  spin(500ms, [] { return false; });
  EXPECT_FALSE(scene.wait.ended()) << "code handed over: " << scene.wait.code();
  const auth::AccountFields fields = **scene.test->auth.account.lock();
  EXPECT_FALSE(fields.pending);
  EXPECT_EQ(fields.error, "La fenêtre Connexion Tuvik n’a pas pu être ouverte.");
  EXPECT_TRUE(cancel->cancelled()) << "the sign-in's wait gives up";
  int entries = 0;
  for (const auto& event : scene.test->diagnostics.events.lock()->get()) {
    entries += event.event == "LOGIN_NAVIGATION_GUARD" && event.outcome == "UNAVAILABLE";
  }
  EXPECT_EQ(entries, 1);
}

// A port of 127.0.0.1 on which nothing listens.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// A login page that fails to load for good (its connection reset, nothing listening at its
// address) leaves nothing to sign in with: the sign-in ends with the window's failure, its wait
// gives up and the window closes. A load that another one of the window replaced, a download the
// window refuses and a failure at the sign-in's own loopback address leave the sign-in going.
TEST(LoginWindow, APageThatFailsToLoadForGoodEndsItsSignIn) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (xvfb-run)";
  const std::string nobody = "http://127.0.0.1:" + std::to_string(unused_port());
  // What the window is sent to after its first page, once that load is under way (it already
  // reached the server); none to leave the first load alone.
  using Then = std::function<void(LoginScene&)>;
  auto load = [](std::string path) {
    return [path](LoginScene& scene) {
      webkit_web_view_load_uri(view_of("tuvik-login-1"), (scene.origin + path).c_str());
    };
  };
  struct Case {
    const char* name;
    std::string page;  // after the origin; absolute for another origin
    Then then;
    std::string shown;  // the address the window settles on when the sign-in goes on
  };
  const Case cases[] = {
      {"the page's connection is reset", "/reset", nullptr, ""},
      {"nothing listens at the page's address", nobody + "/", nullptr, ""},
      {"the page is replaced before it came", "/slow?essai=1", load("/?essai=2"), "/?essai=2"},
      {"a download is refused", "/?essai=1", load("/attachment"), ""},
      {"the loopback address resets", "/?essai=1",
       [](LoginScene& scene) {
         const std::string target =
             "http://127.0.0.1:" + std::to_string(scene.server.port()) + "/tuvik-auth?state=etat&code=c";
         webkit_web_view_load_uri(view_of("tuvik-login-1"), target.c_str());
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginScene scene(KADREL_WEB_PROCESS_MODULES);
    const auto cancel = scene.sign_in_pending();
    const bool absolute = c.page.starts_with("http");
    const std::string origin = absolute ? nobody : scene.origin;
    // The loopback address of this sign-in is the page server's own port.
    const std::string redirect = "http://127.0.0.1:" + std::to_string(scene.server.port()) + "/tuvik-auth";
    ASSERT_TRUE(auth::open_login_window(scene.test.app(), absolute ? c.page : origin + c.page, origin, redirect, 1));
    const std::size_t asked_before = scene.server.requests().size();
    if (!c.then) {
      EXPECT_TRUE(spin(patient(30s), [&] { return !scene.shell.window_exists("tuvik-login-1"); }))
          << "the window closes";
      const auth::AccountFields fields = **scene.test->auth.account.lock();
      EXPECT_FALSE(fields.pending);
      EXPECT_EQ(fields.error, "La fenêtre Connexion Tuvik n’a pas pu être ouverte.");
      EXPECT_TRUE(cancel->cancelled()) << "the sign-in's wait gives up";
      continue;
    }
    ASSERT_TRUE(spin(patient(30s), [&] {
      return view_of("tuvik-login-1") != nullptr && scene.server.requests().size() > asked_before;
    }));
    if (!c.page.starts_with("/slow")) {
      spin(patient(30s), [&] { return !webkit_web_view_is_loading(view_of("tuvik-login-1")); });
    }
    const std::size_t asked = scene.server.requests().size();
    c.then(scene);
    spin(patient(30s), [&] {
      WebKitWebView* view = view_of("tuvik-login-1");
      return view == nullptr || (scene.server.requests().size() > asked && !webkit_web_view_is_loading(view));
    });
    spin(1s, [] { return false; });  // what the failure would have done is done by now
    ASSERT_TRUE(scene.shell.window_exists("tuvik-login-1")) << "the window stays";
    if (!c.shown.empty()) {
      EXPECT_EQ(webkit_web_view_get_uri(view_of("tuvik-login-1")), scene.origin + c.shown);
    }
    const auth::AccountFields fields = **scene.test->auth.account.lock();
    EXPECT_TRUE(fields.pending);
    EXPECT_EQ(fields.error, std::nullopt);
    EXPECT_FALSE(cancel->cancelled());
  }
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop

int main(int argc, char** argv) {
  // Before GTK, GLib or WebKit read them: GLib keeps the first answer for the whole process.
  char pattern[] = "/tmp/kadrel-private-view-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 2;
  kadrel::platform::linux_desktop::home_folder = made;
  const std::string home = made;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  // The user's Downloads folder, where a web view saves what it downloads.
  std::error_code made_folders;
  std::filesystem::create_directories(home + "/config", made_folders);
  std::filesystem::create_directories(home + "/Downloads", made_folders);
  {
    std::ofstream dirs(home + "/config/user-dirs.dirs");
    dirs << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::error_code error;
  std::filesystem::remove_all(home, error);
  return result;
}
