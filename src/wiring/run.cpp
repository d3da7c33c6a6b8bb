#include "wiring/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "base/files.hpp"
#include "context/config.hpp"
#include "context/permissions.hpp"
#include "engine/services.hpp"
#include "health/services.hpp"
#include "app/app.hpp"
#include "wiring/commands.hpp"
#include "app/core.hpp"
#include "wiring/setup.hpp"
#include "wiring/texts.hpp"
#include "wiring/window_events.hpp"
#include "updates/services.hpp"
#include "platform/command_line.hpp"
#include "platform/embedded_assets.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/data_protection.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/installer.hpp"
#include "platform/linux/notifier.hpp"
#include "platform/linux/opener.hpp"
#include "platform/linux/paths.hpp"
#include "platform/linux/single_instance.hpp"
#include "platform/linux/system_facts.hpp"
#include "platform/linux/tray.hpp"
#include "platform/linux/ui_thread.hpp"
#include "platform/linux/x11_display.hpp"

namespace kadrel {
namespace {

namespace desktop = platform::linux_desktop;

constexpr const char* kIconAsset = "/tuvik-kadrel-icon.png";

// What the executable carries: the configuration, the page and the application icon.
struct ApplicationContext {
  const context::Config* config = nullptr;
  const platform::AssetTable* assets = nullptr;
  std::optional<platform::RgbaImage> icon;
};

std::optional<platform::RgbaImage> decode_icon(const platform::AssetTable& assets) {
  auto png = platform::lookup_asset(assets, kIconAsset);
  if (!png) return std::nullopt;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return std::nullopt;
  std::optional<platform::RgbaImage> image;
  if (gdk_pixbuf_loader_write(loader, png->data(), png->size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
    GdkPixbuf* rgba = decoded != nullptr ? gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0) : nullptr;
    if (rgba != nullptr && gdk_pixbuf_get_bits_per_sample(rgba) == 8) {
      platform::RgbaImage out;
      out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
      out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
      out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
      for (std::uint32_t row = 0; row < out.height; ++row) {
        const guchar* line = pixels + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride);
        out.pixels.insert(out.pixels.end(), line, line + static_cast<std::size_t>(out.width) * 4);
      }
      image = std::move(out);
    }
    if (rgba != nullptr) g_object_unref(rgba);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return image;
}

ApplicationContext build_context() {
  ApplicationContext built;
  built.config = &context::build_config();
  built.assets = &platform::embedded_assets();
  built.icon = decode_icon(*built.assets);  // no icon: the windows and the tray go without
  return built;
}

struct ContextJob {
  std::optional<ApplicationContext> value;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "kadrel-context");
  try {
    job->value = build_context();
  } catch (...) {
    job->value.reset();
  }
  return nullptr;
}

[[noreturn]] void launch_failed(std::string_view cause) {
  std::cerr << texts::kLaunchFailed << ": " << cause << std::endl;
  std::_Exit(1);
}

// The context is built on a thread of its own with an 8 MiB stack, and waited for.
ApplicationContext context_on_its_thread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, texts::kContextStackBytes);
  ContextJob job;
  pthread_t thread{};
  const int created = pthread_create(&thread, &attributes, context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::cerr << texts::kContextThreadFailed << ": " << std::strerror(created) << std::endl;
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.value) {
    std::cerr << texts::kContextFailed << std::endl;
    std::_Exit(texts::kContextExitCode);
  }
  return std::move(*job.value);
}

std::string current_folder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

std::filesystem::path executable_path(const std::vector<std::string>& args) {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self;
  return args.empty() ? std::filesystem::path() : std::filesystem::absolute(args.front(), error);
}

// Answers a page call through the window it came from.
class PageResponder final : public Responder {
 public:
  explicit PageResponder(std::function<void(bool, std::string)> answer) : answer_(std::move(answer)) {}
  void resolve(std::string json_text) override { answer_(true, std::move(json_text)); }
  void reject(const Json& value) override {
    auto text = dump_json(value);
    answer_(false, text ? *text : std::string("null"));
  }

 private:
  std::function<void(bool, std::string)> answer_;
};

}  // namespace

desktop::BridgePolicy page_bridge(App& app) {
  desktop::BridgePolicy bridge;
  bridge.invoke = [&app](desktop::PageCall call) {
    auto responder = std::make_shared<OnceResponder>(std::make_shared<PageResponder>(std::move(call.answer)));
    bridge_invoke(app, CommandCall{std::move(call.command), std::move(call.args), std::move(call.window), responder});
  };
  bridge.may_listen = [](std::string_view permission_set) { return context::capability_may_listen(permission_set); };
  bridge.may_report_paint = [](std::string_view permission_set) {
    return context::capability_may_report_paint(permission_set);
  };
  bridge.open_external = [&app](std::string_view label, std::string_view url) {
    if (context::opener_scope_allows(label, url)) (void)app.platform.opener->open_url(url);
  };
  return bridge;
}

[[noreturn]] void run() {
  const std::vector<std::string> args = platform::process_arguments();

  // Single instance first: a second start hands its arguments over and ends here. Its lock is
  // kept in the data folder, which must be a real folder of this user.
  const context::Config& config = context::build_config();
  desktop::XdgPaths paths;
  auto data_folder = ensure_app_data_dir(&paths, config.identifier);
  if (!data_folder) launch_failed(data_folder.error());
  App* running = nullptr;
  desktop::SocketSingleInstance instance(config.identifier, *data_folder);
  auto first = instance.acquire({args, current_folder()}, [&running](platform::SingleInstance::Handover handover) {
    if (running != nullptr) on_second_instance(*running, handover.args, handover.cwd);
  });
  if (!first) launch_failed(first.error());
  if (!*first) std::_Exit(0);

  // On a Wayland session the windows go through XWayland when there is one, where the guidance
  // overlay keeps its place above the other windows.
  (void)desktop::prefer_x11_backend();
  if (!gtk_init_check(nullptr, nullptr)) launch_failed("aucun affichage graphique");

  desktop::XdgAutostart autostart(config.identifier, config.productTitle, executable_path(args),
                                  {std::string(texts::kLaunchArgument)});
  ApplicationContext built = context_on_its_thread();
  std::string icon_file;
  auto folder = desktop::instance_folder(config.identifier, *data_folder);
  std::filesystem::path image_folder = folder ? *folder : std::filesystem::path();
  desktop::LibnotifyNotifier notifier(config.productTitle, icon_file);
  desktop::GioOpener opener;
  desktop::LinuxSystemFacts facts;
  desktop::MasterKeyProtection protection(config.identifier);
  desktop::LinuxInstallerLauncher installer;

  desktop::GtkShell shell({built.assets, config.contentSecurityPolicy, built.icon});
  desktop::StatusNotifierTray tray(image_folder, built.icon);

  Platform facilities;
  facilities.shell = &shell;
  facilities.tray = &tray;
  facilities.notifier = &notifier;
  facilities.autostart = &autostart;
  facilities.opener = &opener;
  facilities.protection = &protection;
  facilities.facts = &facts;
  facilities.paths = &paths;
  facilities.installer = &installer;

  static SystemClock clock;
  static Runtime runtime;  // sized for the work, not for the processor count (see Runtime)
  static App app(config, build_info::BackendConfig{}, facilities, clock, runtime, args);
  running = &app;

  health::install_health_hooks(app);
  updates::install_update_hooks(app);
  app.hooks.stop_remote_activity = [] { engine::stop_remote_activity(app); };
  engine::install_engine_hooks(app);

  shell.set_bridge(page_bridge(app));
  shell.set_page_recovery_report(
      [](std::string_view label, platform::PageRecovery recovery) { record_page_recovery(app, label, recovery); });

  // The declared window, created hidden; the setup step decides whether it is shown.
  platform::WindowDescription main_window;
  main_window.label = config.mainWindow.label;
  main_window.page = config.mainWindow.page;
  main_window.title = config.mainWindow.title;
  main_window.width = config.mainWindow.width;
  main_window.height = config.mainWindow.height;
  main_window.min_width = config.mainWindow.minWidth;
  main_window.min_height = config.mainWindow.minHeight;
  main_window.visible = config.mainWindow.visible;
  main_window.permission_set = std::string(context::capability_of(config.mainWindow.label));
  main_window.on_close_requested = [] { handle_main_close_request(app); };
  if (auto created = shell.create_window(main_window); !created) launch_failed(created.error());

  desktop::post_to_ui([&shell] {
    if (auto setup = setup_application(app, std::cerr); !setup) {
      std::cerr << texts::kSetupFailed << setup.error() << std::endl;
      std::fflush(nullptr);
      std::_Exit(1);
    }
    (void)shell;
  });

  const int code = shell.run_loop();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace kadrel
