#include "support/fakes.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>

namespace kadrel::testing {

TempDir::TempDir() {
  // A new folder of a random name, the owner's alone, as mkdtemp makes it.
  namespace fs = std::filesystem;
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "kadrel-test-%08x%08x", random(), random());
    std::error_code error;
    const fs::path candidate = fs::temp_directory_path() / name;
    if (fs::create_directory(candidate, error)) {
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
      path_ = candidate;
      return;
    }
    if (error) break;
  }
  throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

Result<std::filesystem::path> FixedPaths::app_data_dir(std::string_view identifier) {
  if (broken) return fail(*broken);
  return root_ / identifier;
}

Status FakeTray::build(const platform::TrayDescription& description,
                       std::function<void(std::string)> on_menu, std::function<void()> on_left_click) {
  if (fail_build) return fail("no tray host");
  built = description;
  menu_handler = std::move(on_menu);
  click_handler = std::move(on_left_click);
  return ok();
}

bool FakeTray::exists(std::string_view id) const { return built && built->id == id; }

void FakeTray::watch_shown(std::string_view id, std::chrono::milliseconds given, std::function<void(bool)> answer) {
  patience = given;
  if (!shows_later || !exists(id)) {
    answer(exists(id));
    return;
  }
  shown_answer = std::move(answer);
}

void FakeTray::answer_shown(bool shown) {
  if (shown_answer) shown_answer(shown);
}

Status FakeTray::set_tooltip(std::string_view id, std::string_view tooltip) {
  if (!exists(id)) return fail("no tray icon");
  tooltips.emplace_back(tooltip);
  return ok();
}

Status FakeNotifier::show(const platform::Toast& toast, std::function<void()> on_click) {
  if (fail_show) return fail("no notification server");
  shown.push_back(toast);
  clicks.push_back(std::move(on_click));
  return ok();
}

Result<bool> FakeAutostart::is_enabled() {
  if (fail_read) return fail("autostart unreadable");
  return enabled;
}

Status FakeAutostart::enable() {
  calls.push_back("enable");
  if (fail_write) return fail("autostart unwritable");
  enabled = true;
  return ok();
}

Status FakeAutostart::disable() {
  calls.push_back("disable");
  if (fail_write) return fail("autostart unwritable");
  enabled = false;
  return ok();
}

Status FakeOpener::open_url(std::string_view url) {
  opened.emplace_back(url);
  if (fail_open) return fail("no browser");
  return ok();
}

namespace {
constexpr std::uint8_t kMarker[] = {'F', 'D', 'P', '1'};
}

Result<Bytes> FakeDataProtection::protect(std::span<const std::uint8_t> clear) {
  if (fail_protect) return fail("protection refused");
  Bytes out(std::begin(kMarker), std::end(kMarker));
  out.insert(out.end(), clear.rbegin(), clear.rend());
  return out;
}

Result<Bytes> FakeDataProtection::unprotect(std::span<const std::uint8_t> protected_bytes) {
  if (fail_unprotect || protected_bytes.size() < 4 ||
      !std::equal(std::begin(kMarker), std::end(kMarker), protected_bytes.begin())) {
    return fail("protection refused");
  }
  return Bytes(protected_bytes.rbegin(), protected_bytes.rend() - 4);
}

Status FakeDataProtection::restrict_to_owner(const std::filesystem::path&) {
  if (fail_restrict) return fail("access list refused");
  return ok();
}

Result<std::uint64_t> FakeSystemFacts::uptime_seconds() {
  if (!uptime) return fail("uptime unavailable");
  return *uptime;
}

Result<platform::MemoryFacts> FakeSystemFacts::memory() {
  if (!memory_facts) return fail("memory unavailable");
  return *memory_facts;
}

Result<platform::VolumeFacts> FakeSystemFacts::volume(std::string_view root) {
  for (const auto& v : volumes) {
    if (v.id == root) return v;
  }
  return fail("volume unavailable");
}

Result<std::vector<platform::VolumeFacts>> FakeSystemFacts::fixed_volumes() {
  if (fail_volumes) return fail("volumes unavailable");
  return volumes;
}

Status FakeInstaller::launch_and_exit(std::span<const std::uint8_t>, std::string_view file_name) {
  launched.emplace_back(file_name);
  return fail("installer not started");
}

}  // namespace kadrel::testing
