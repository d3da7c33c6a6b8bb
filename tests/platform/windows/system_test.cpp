// Launch at login, the data folder, the facts of the computer and the opener on Windows.
#include <windows.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "platform/windows/autostart.hpp"
#include "platform/windows/opener.hpp"
#include "platform/windows/paths.hpp"
#include "platform/windows/system_facts.hpp"
#include "platform/windows/wide.hpp"
#include "support.hpp"

namespace kadrel::platform::windows_desktop {
namespace {

// The string value of the Run key, or nothing.
std::optional<std::wstring> run_value(const std::wstring& name) {
  wchar_t data[2048] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_REG_SZ, &type, data, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(data);
}

std::vector<std::wstring> split_command_line(const std::wstring& line) {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> out;
  for (int i = 0; args != nullptr && i < count; ++i) out.emplace_back(args[i]);
  if (args != nullptr) ::LocalFree(args);
  return out;
}

TEST(RunKeyAutostart, WritesTheQuotedProgramReadsItBackAndRemovesIt) {
  const std::string name = test::windows::unique_name("Tuvik Kadrel Recette test");
  const std::filesystem::path program = L"C:\\Program Files\\Tuvik Kadrel\\Tuvik-Kadrel-Recette.exe";
  RunKeyAutostart autostart(name, program, {"--background"});
  const std::wstring value_name = widen(name);

  ASSERT_EQ(autostart.is_enabled(), Result<bool>(false));
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled(), Result<bool>(true));
  auto stored = run_value(value_name);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, L"\"C:\\Program Files\\Tuvik Kadrel\\Tuvik-Kadrel-Recette.exe\" --background");
  EXPECT_EQ(split_command_line(*stored), (std::vector<std::wstring>{program.wstring(), L"--background"}));

  // Enabling twice keeps one value; disabling twice is no error.
  ASSERT_TRUE(autostart.enable());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(run_value(value_name));
  EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
  EXPECT_TRUE(autostart.disable());
}

TEST(RunKeyAutostart, ArgumentsSurviveTheCommandLineRules) {
  const std::wstring cases[] = {
      L"--background", L"with space", L"", L"quote\"inside", L"trailing\\", L"C:\\a b\\", L"back\\\\\"slash", L"tab\there",
  };
  for (const auto& argument : cases) {
    const std::wstring line = L"program.exe " + quote_command_argument(argument);
    const auto parts = split_command_line(line);
    ASSERT_EQ(parts.size(), 2U) << narrow(line);
    EXPECT_EQ(parts[1], argument) << narrow(line);
  }
}

// The folder the system names for a known-folder id.
std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR found = nullptr;
  std::filesystem::path folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &found)) && found != nullptr) folder = found;
  if (found != nullptr) ::CoTaskMemFree(found);
  return folder;
}

TEST(KnownFolderPaths, DataFolderIsTheRoamingApplicationDataFolder) {
  KnownFolderPaths paths;
  auto folder = paths.app_data_dir("example.tuvik.kadrel.recette");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(folder->is_absolute());
  EXPECT_EQ(folder->filename(), "example.tuvik.kadrel.recette");
  // Where the files of existing installations are: the roaming folder, never the local one.
  const std::filesystem::path roaming = known_folder(FOLDERID_RoamingAppData);
  const std::filesystem::path local = known_folder(FOLDERID_LocalAppData);
  ASSERT_FALSE(roaming.empty());
  ASSERT_FALSE(local.empty());
  ASSERT_NE(roaming, local);
  EXPECT_EQ(folder->parent_path(), roaming) << folder->string();
  wchar_t appdata[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"APPDATA", appdata, MAX_PATH) != 0) {
    EXPECT_EQ(folder->parent_path(), std::filesystem::path(appdata)) << folder->string();
  }
  for (const char* bad : {"", "..", "a\\b", "a/b", "C:", "x:y"}) {
    EXPECT_FALSE(paths.app_data_dir(bad)) << bad;
  }
}

TEST(WindowsSystemFacts, ReportsSaneFactsOfThisComputer) {
  WindowsSystemFacts facts;
  auto version = windows_version();
  ASSERT_TRUE(version);
  EXPECT_GE(version->major, 6U);
  EXPECT_GT(version->build, 0U);
  auto text = facts.os_version();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Windows " + std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
                       std::to_string(version->build));
  EXPECT_EQ(facts.os_name(), "Windows");
  EXPECT_EQ(facts.architecture(), "x86_64");
  EXPECT_GE(facts.logical_processors(), 1U);

  auto memory = facts.memory();
  ASSERT_TRUE(memory) << memory.error();
  EXPECT_GT(memory->total, 0U);
  EXPECT_GT(memory->available, 0U);
  EXPECT_LE(memory->available, memory->total);

  auto uptime = facts.uptime_seconds();
  ASSERT_TRUE(uptime);
  auto name = facts.computer_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());

  auto volumes = facts.fixed_volumes();
  ASSERT_TRUE(volumes) << volumes.error();
  ASSERT_FALSE(volumes->empty()) << "no fixed drive";
  for (const auto& volume : *volumes) {
    EXPECT_TRUE(volume.fixed) << volume.id;
    EXPECT_EQ(volume.id.size(), 2U) << volume.id;
    EXPECT_EQ(volume.id.back(), ':') << volume.id;
  }
  auto system = facts.volume(facts.system_volume());
  ASSERT_TRUE(system) << system.error();
  EXPECT_GT(system->total, 0U);
  EXPECT_LE(system->free, system->total);
  // The system drive is among the fixed drives, with the same figures' total.
  const auto listed = std::find_if(volumes->begin(), volumes->end(),
                                   [&](const VolumeFacts& volume) { return volume.id == system->id; });
  ASSERT_NE(listed, volumes->end()) << system->id;
  EXPECT_EQ(listed->total, system->total);
}

TEST(WindowsSystemFacts, FixedDrivesThatCannotBeMeasuredArePassedOnWithoutASize) {
  const std::vector<std::wstring> roots{L"A:\\", L"C:\\", L"D:\\", L"E:\\", L"F:\\", L"G:\\"};
  // A: removable, C: measured, D: its query fails, E: a total of 0, F: free above total, G: a
  // network share.
  auto is_fixed = [](const std::wstring& root) { return root != L"A:\\" && root != L"G:\\"; };
  auto measure = [](const std::wstring& root) -> Result<VolumeFacts> {
    const std::string id = drive_id(root);
    if (id == "C:") return VolumeFacts{id, "Système", 500, 120, false};
    if (id == "D:") return fail("Le périphérique n’est pas prêt.");
    if (id == "E:") return VolumeFacts{id, "", 0, 0, true};
    return VolumeFacts{id, "", 10, 11, true};
  };
  const auto volumes = measure_fixed_drives(roots, is_fixed, measure);
  struct Expected {
    const char* id;
    std::uint64_t total;
    std::uint64_t free;
  };
  const Expected expected[] = {{"C:", 500, 120}, {"D:", 0, 0}, {"E:", 0, 0}, {"F:", 10, 11}};
  ASSERT_EQ(volumes.size(), std::size(expected));
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(volumes[i].id, expected[i].id) << i;
    EXPECT_EQ(volumes[i].total, expected[i].total) << expected[i].id;
    EXPECT_EQ(volumes[i].free, expected[i].free) << expected[i].id;
    EXPECT_TRUE(volumes[i].fixed) << expected[i].id;
  }
  EXPECT_EQ(volumes[0].label, "Système");
  EXPECT_TRUE(measure_fixed_drives({}, is_fixed, measure).empty());
}

// Sets an environment variable of this process for the length of a scope, then puts back what
// was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const wchar_t* name, const wchar_t* value) : name_(name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      before_.emplace(size, L'\0');
      before_->resize(::GetEnvironmentVariableW(name, before_->data(), size));
    }
    ::SetEnvironmentVariableW(name, value);
  }
  ~ScopedEnvironment() { ::SetEnvironmentVariableW(name_, before_ ? before_->c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> before_;
};

// Each name is its variable alone: the system's own name (GetComputerNameW) is never read, so
// the callers' fallbacks apply when the variable is unset, empty or not Unicode.
TEST(WindowsSystemFacts, TheNamesAreTheirVariablesAlone) {
  struct Case {
    const wchar_t* value;  // null: unset
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {L"POSTE-\u00C9LODIE", "POSTE-\xC3\x89LODIE"},
      {L" avec des blancs ", " avec des blancs "},
      {nullptr, std::nullopt},
      {L"", std::nullopt},
      {L"SEUL-\xD800", std::nullopt},  // an unpaired surrogate is no Unicode text
      {L"ENVERS-\xDC00\xD800", std::nullopt},
  };
  WindowsSystemFacts facts;
  for (const auto& c : cases) {
    const std::string shown = c.value == nullptr ? "unset" : narrow(c.value);
    {
      ScopedEnvironment computer(L"COMPUTERNAME", c.value);
      ScopedEnvironment host(L"HOSTNAME", L"ne-pas-lire");
      EXPECT_EQ(facts.computer_name(), c.expected) << "COMPUTERNAME " << shown;
    }
    {
      ScopedEnvironment computer(L"COMPUTERNAME", L"ne-pas-lire");
      ScopedEnvironment host(L"HOSTNAME", c.value);
      EXPECT_EQ(facts.host_name(), c.expected) << "HOSTNAME " << shown;
    }
  }
  EXPECT_TRUE(is_valid_utf16(L"a\xD83D\xDE00" L"b"));
  EXPECT_FALSE(is_valid_utf16(L"\xD83D"));
}

TEST(WindowsSystemFacts, DriveListsSplitAndRootsBecomeIds) {
  const std::wstring units(L"C:\\\0D:\\\0\0E:\\\0", 13);
  EXPECT_EQ(split_drive_strings(units), (std::vector<std::wstring>{L"C:\\", L"D:\\", L"E:\\"}));
  EXPECT_TRUE(split_drive_strings(std::wstring_view()).empty());
  EXPECT_EQ(drive_id(L"C:\\"), "C:");
  EXPECT_EQ(drive_id(L"C:\\\\"), "C:");
  EXPECT_EQ(drive_id(L"\\\\?\\Volume{1}\\"), "\\\\?\\Volume{1}");
}

TEST(ShellOpener, HandsOverHttpsAddressesOnly) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://recette.tuvik.example/mon-tuvik", true},
      {"https://recette.tuvik.example", true},
      {"https://127.0.0.1:8443/path?q=1#frag", true},
      {"http://recette.tuvik.example/", false},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"C:\\Windows\\System32\\calc.exe", false},
      {"calc.exe", false},
      {"mailto:support@tuvik.example", false},
      {"https://", false},
      {"https:///path", false},
      {"https://user:pass@recette.tuvik.example/", false},
      {"https://recette.tuvik.example/a b", false},
      {"https://recette.tuvik.example/\"&calc", false},
      {"https://recette.tuvik.example\\..\\x", false},
      {"HTTPS://recette.tuvik.example/", false},
      {" https://recette.tuvik.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(openable_https_address(c.url), c.accepted) << c.url;
  ShellOpener opener;
  auto refused = opener.open_url("file:///C:/Windows/System32/calc.exe");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(kOpenFailed)) << refused.error();
}

}  // namespace
}  // namespace kadrel::platform::windows_desktop
