// In-process dispatch of kadrel_diagnostics: the bridge's permission check, dispatch_command,
// the body and the compact JSON reply.
#include <benchmark/benchmark.h>

#include "app/app.hpp"
#include "wiring/commands.hpp"
#include "platform/linux/paths.hpp"

namespace {

class NullShell final : public kadrel::platform::Shell {
 public:
  kadrel::Status create_window(const kadrel::platform::WindowDescription&) override { return {}; }
  kadrel::Status show(std::string_view) override { return {}; }
  kadrel::Status hide(std::string_view) override { return {}; }
  kadrel::Status focus(std::string_view) override { return {}; }
  kadrel::Status unminimize(std::string_view) override { return {}; }
  kadrel::Status destroy(std::string_view) override { return {}; }
  kadrel::Status set_position(std::string_view, std::int32_t, std::int32_t) override { return {}; }
  kadrel::Status set_size(std::string_view, std::uint32_t, std::uint32_t) override { return {}; }
  kadrel::Status set_ignore_cursor_events(std::string_view, bool) override { return {}; }
  kadrel::Status show_when_painted(std::string_view, kadrel::Json, std::chrono::milliseconds) override { return {}; }
  bool places_windows() const override { return true; }
  kadrel::Result<std::vector<kadrel::platform::Monitor>> monitors() override { return {}; }
  kadrel::Status emit(std::string_view, std::string_view, const kadrel::Json&) override { return {}; }
  void exit(int) override {}
};

class Sink final : public kadrel::Responder {
 public:
  void resolve(std::string text) override { benchmark::DoNotOptimize(text); }
  void reject(const kadrel::Json& value) override { benchmark::DoNotOptimize(value); }
};

void DispatchDiagnostics(benchmark::State& state) {
  kadrel::SystemClock clock;
  kadrel::Runtime runtime(1, 1);
  NullShell shell;
  kadrel::Platform platform;
  platform.shell = &shell;
  kadrel::App app(kadrel::context::build_config(), {}, platform, clock, runtime, {"bench"});
  // A journal of ten events, as after a normal start.
  auto events = app.diagnostics.events.lock();
  for (int i = 0; i < 10; ++i) {
    (*events)->push_back({1'700'000'000'000ull + static_cast<unsigned>(i), "TRAY", "READY", std::nullopt});
  }
  events.reset();
  auto sink = std::make_shared<Sink>();
  for (auto _ : state) {
    kadrel::CommandCall call{"kadrel_diagnostics", kadrel::Json::object(), "main",
                             std::make_shared<kadrel::OnceResponder>(sink)};
    kadrel::bridge_invoke(app, std::move(call));
  }
}
BENCHMARK(DispatchDiagnostics)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
