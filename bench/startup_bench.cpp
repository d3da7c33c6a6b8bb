// Start-up and bridge timings of the shell, one mode per process (bench/startup.sh runs them):
//   program    the whole program (single instance, setup step, tray, restore, background tasks)
//              as the executable starts it; prints the CLOCK_MONOTONIC time of the page's first
//              message to the core
//   app        the program's shell, dispatcher and main window on the embedded page alone;
//              prints the same time
//   bare       a bare WebKitGTK window on the same embedded page, whose first command is only
//              recorded; prints the same time
//   bare-stay  the same bare window, left running (the reference of bench/idle.sh and
//              bench/soak.sh); its page's commands stay unanswered
//   roundtrip  a page that calls kadrel_build_info 550 times in a row through the real bridge
//              (the first 50 warm up); prints the mean and the median round trip in
//              microseconds, after the CPU time both processes spent on each call. The page's
//              clock counts whole milliseconds, so the median is taken over the means of 25
//              batches of 20 calls.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "context/config.hpp"
#include "app/app.hpp"
#include "wiring/commands.hpp"
#include "wiring/run.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/test_assets.hpp"
#include "support/proc_files.hpp"

namespace {

namespace desktop = kadrel::platform::linux_desktop;

double monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Forward final : public kadrel::Responder {
 public:
  explicit Forward(std::function<void(bool, std::string)> answer) : answer_(std::move(answer)) {}
  void resolve(std::string text) override { answer_(true, std::move(text)); }
  void reject(const kadrel::Json& value) override { answer_(false, value.dump()); }

 private:
  std::function<void(bool, std::string)> answer_;
};

constexpr const char* kRoundTripPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"/rt.js\" defer></script></head><body></body></html>";
constexpr const char* kRoundTripScript = R"JS(
(async () => {
  const ipc = window.__kadrelIpc;
  for (let i = 0; i < 50; i++) await ipc.invoke('kadrel_build_info');
  await ipc.invoke('mark');
  const batches = [];
  const begun = performance.now();
  for (let b = 0; b < 25; b++) {
    const start = performance.now();
    for (let i = 0; i < 20; i++) await ipc.invoke('kadrel_build_info');
    batches.push((performance.now() - start) / 20);
  }
  const mean = (performance.now() - begun) / 500;
  batches.sort((a, b) => a - b);
  const median = batches[12];
  ipc.invoke('report', { median: median * 1000, mean: mean * 1000 });
})();
)JS";

// CPU seconds (user and system) of this process and all its descendants (the WebKit processes).
double tree_cpu_seconds() {
  std::map<int, std::vector<int>> children;
  std::map<int, double> cpu;
  for (const pid_t id : kadrel::testing::proc_ids("/proc")) {
    const auto stat = kadrel::testing::process_stat("/proc/" + std::to_string(id) + "/stat");
    if (!stat) continue;  // ended meanwhile
    // After the parent: pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime.
    std::istringstream fields(stat->rest);
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 11) continue;
    const int pid = static_cast<int>(id);
    children[stat->parent].push_back(pid);
    cpu[pid] = (std::stod(f[9]) + std::stod(f[10])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  double total = 0;
  std::vector<int> todo{getpid()};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    total += cpu[pid];
    for (int child : children[pid]) todo.push_back(child);
  }
  return total;
}

int run_shell(bool roundtrip) {
  static double cpu_at_mark = 0;
  static kadrel::testing::TestAssets bench_assets;
  const kadrel::platform::AssetTable* assets = &kadrel::platform::embedded_assets();
  if (roundtrip) {
    bench_assets.add("/index.html", kRoundTripPage);
    bench_assets.add("/rt.js", kRoundTripScript);
    assets = &bench_assets.table();
  }
  const auto& config = kadrel::context::build_config();
  desktop::GtkShell shell({assets, config.contentSecurityPolicy, std::nullopt});
  kadrel::SystemClock clock;
  kadrel::Runtime runtime(2, 2);
  kadrel::Platform facilities;
  facilities.shell = &shell;
  kadrel::App app(config, {}, facilities, clock, runtime, {"bench"});
  bool first = true;
  desktop::BridgePolicy bridge;
  bridge.invoke = [&](desktop::PageCall call) {
    if (first && !roundtrip) {
      first = false;
      std::printf("%.6f\n", monotonic_seconds());
      std::fflush(stdout);
      std::_Exit(0);
    }
    if (call.command == "mark") {
      cpu_at_mark = tree_cpu_seconds();
      call.answer(true, "null");
      return;
    }
    if (call.command == "report") {
      // CPU of both processes for each call: the part of the round trip the load does not inflate.
      const double per_call = (tree_cpu_seconds() - cpu_at_mark) / 500 * 1e6;
      std::printf("%.1f %.1f %.1f\n", per_call, call.args.value("mean", 0.0), call.args.value("median", 0.0));
      std::fflush(stdout);
      std::_Exit(0);
    }
    kadrel::bridge_invoke(app, kadrel::CommandCall{call.command, call.args, call.window,
                                                   std::make_shared<kadrel::OnceResponder>(
                                                       std::make_shared<Forward>(call.answer))});
  };
  bridge.may_listen = [](std::string_view) { return true; };
  shell.set_bridge(bridge);
  kadrel::platform::WindowDescription main;
  main.label = "main";
  main.page = "index.html";
  main.title = config.mainWindow.title;
  main.width = config.mainWindow.width;
  main.height = config.mainWindow.height;
  main.permission_set = "default";
  (void)shell.create_window(main);
  return shell.run_loop();
}

// ---- The bare window ---------------------------------------------------------------------------

void bare_scheme(WebKitURISchemeRequest* request, gpointer) {
  auto served = kadrel::platform::serve_asset(kadrel::platform::embedded_assets(), webkit_uri_scheme_request_get_path(request), "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "absent");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(served->body.size()),
                                   served->content_type.c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void print_now_and_exit() {
  std::printf("%.6f\n", monotonic_seconds());
  std::fflush(stdout);
  std::_Exit(0);
}

void bare_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer stay) {
  if (stay == nullptr) print_now_and_exit();
}

int run_bare(bool stay) {
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "kadrel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kadrel");
  webkit_web_context_register_uri_scheme(context, "kadrel", bare_scheme, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::kadrel", G_CALLBACK(bare_message),
                   stay ? GINT_TO_POINTER(1) : nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "kadrel");
  // Only what the page needs to issue its first command.
  WebKitUserScript* script = webkit_user_script_new(
      "window.__kadrelIpc = { invoke: (c) => { window.webkit.messageHandlers.kadrel.postMessage(String(c));"
      " return new Promise(() => {}); }, listen: () => new Promise(() => {}), unlisten: () => Promise.resolve() };",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 780);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "kadrel://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// ---- The whole program --------------------------------------------------------------------------

// Sees the first message of any page to the core before the program's own handler does.
gboolean first_message(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  print_now_and_exit();
  return FALSE;
}

[[noreturn]] void run_program() {
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_USER_CONTENT_MANAGER));
  for (const char* name : {"script-message-received", "script-message-with-reply-received"}) {
    const guint signal = g_signal_lookup(name, WEBKIT_TYPE_USER_CONTENT_MANAGER);
    g_signal_add_emission_hook(signal, g_quark_from_static_string("kadrel"), first_message, nullptr, nullptr);
  }
  kadrel::run();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: startup_bench program|app|bare|bare-stay|roundtrip\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "program") run_program();  // initialises GTK itself, after its single-instance check
  if (!gtk_init_check(nullptr, nullptr)) return 3;
  if (mode == "bare" || mode == "bare-stay") return run_bare(mode == "bare-stay");
  if (mode == "app" || mode == "roundtrip") return run_shell(mode == "roundtrip");
  return 2;
}
