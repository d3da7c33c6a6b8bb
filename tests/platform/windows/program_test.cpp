// What Windows and the user read of the program's resources (its version block, its manifest,
// its icon) and of its command line, in a test program that carries the same resources.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/build_settings.hpp"
#include "context/config.hpp"
#include "platform/command_line.hpp"
#include "platform/windows/program_icon.hpp"
#include "platform/windows/wide.hpp"
#include "support.hpp"

namespace kadrel::platform::windows_desktop {
namespace {

using test::windows::beside_me;
using test::windows::Finished;
using test::windows::read_text;
using test::windows::start;
using test::windows::TempFolder;
using test::windows::wait_for;

constexpr int kIconGroup = 32512;

std::wstring own_path() {
  std::wstring path(32768, L'\0');
  const DWORD size = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(size);
  return path;
}

// The bytes of one resource of this program.
std::string resource_bytes(LPCWSTR type, int id) {
  HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), type);
  if (found == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
  if (data == nullptr) return {};
  return std::string(static_cast<const char*>(data), ::SizeofResource(nullptr, found));
}

class VersionBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring path = own_path();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version block";
    block.resize(size);
    ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  }
  // One value as the system reads it, or nothing.
  std::optional<std::wstring> text(const std::wstring& name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring query = L"\\StringFileInfo\\040C04B0\\" + name;
    if (!::VerQueryValueW(block.data(), query.c_str(), &value, &length) || value == nullptr) return std::nullopt;
    std::wstring out(static_cast<const wchar_t*>(value), length);
    while (!out.empty() && out.back() == L'\0') out.pop_back();
    return out;
  }
  std::vector<unsigned char> block;
};

TEST_F(VersionBlock, NamesTheProductItsVersionAndItsMaker) {
  const context::Config& config = context::build_config();
  struct Field {
    const wchar_t* name;
    std::string value;
  };
  const Field fields[] = {
      {L"ProductName", std::string(context::kProductTitle)},
      {L"FileDescription", std::string(context::kProductTitle)},
      {L"FileVersion", config.version},
      {L"ProductVersion", config.version},
      {L"CompanyName", std::string(context::settings::kMakerName)},
      {L"LegalCopyright", "© " + std::string(context::settings::kMakerName)},
      {L"OriginalFilename", "Tuvik-Kadrel-Recette.exe"},
      {L"InternalName", "Tuvik-Kadrel-Recette"},
  };
  for (const auto& field : fields) {
    SCOPED_TRACE(narrow(field.name));
    auto value = text(field.name);
    ASSERT_TRUE(value);
    EXPECT_EQ(narrow(*value), field.value);
  }

  // French, Unicode: the language and code page the values are filed under.
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 4u);
  const auto* translation = static_cast<const WORD*>(value);
  EXPECT_EQ(translation[0], 0x040C);
  EXPECT_EQ(translation[1], 1200);
}

TEST_F(VersionBlock, FixedPartCarriesTheSameVersionNumbers) {
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const std::string version = context::build_config().version;  // "0.3.0"
  const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                              std::to_string(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, version);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "neither a debug nor a pre-release build";
}

TEST(Manifest, IsTheProjectsManifestAsTheSystemReadsIt) {
  const std::string carried = resource_bytes(RT_MANIFEST, 1);
  ASSERT_FALSE(carried.empty()) << "no manifest resource 1";
  EXPECT_EQ(carried, read_text(KADREL_PROGRAM_MANIFEST));
  // What the manifest asks of the system.
  const char* asked[] = {
      R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
      ">true/pm</dpiAware>",
      ">PerMonitorV2, PerMonitor</dpiAwareness>",
      ">UTF-8</activeCodePage>",
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
  };
  for (const char* text : asked) EXPECT_NE(carried.find(text), std::string::npos) << text;
}

TEST(Manifest, TheSystemAppliesItsDpiAwareness) {
  // Per-monitor awareness, read back from the running process as every window of it gets it.
  EXPECT_EQ(::GetAwarenessFromDpiAwarenessContext(::GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

TEST(Manifest, NarrowCallsSpeakUtf8) {
  // The process's code page, whatever the system's own is.
  EXPECT_EQ(::GetACP(), static_cast<UINT>(CP_UTF8));
  const char text[] = "Relevé d’août";
  wchar_t wide[32] = {};
  ASSERT_GT(::MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 32), 0);
  EXPECT_EQ(std::wstring(wide), L"Relev\x00E9 d\x2019" L"ao\x00FBt");
}

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width;   // 0 for 256
  BYTE height;  // 0 for 256
  BYTE colours;
  BYTE reserved;
  WORD planes;
  WORD bits;
  DWORD bytes;
  WORD id;
};
struct GroupIconHeader {
  WORD reserved;
  WORD type;  // 1: icon
  WORD count;
};
#pragma pack(pop)

TEST(ProgramIcon, GroupHoldsNineImagesOf32BitsFrom16To256Pixels) {
  const std::string group = resource_bytes(RT_GROUP_ICON, kIconGroup);
  ASSERT_GE(group.size(), sizeof(GroupIconHeader)) << "no icon group 32512";
  GroupIconHeader header{};
  std::memcpy(&header, group.data(), sizeof header);
  EXPECT_EQ(header.type, 1);
  ASSERT_EQ(group.size(), sizeof header + header.count * sizeof(GroupIconEntry));
  std::set<int> sizes;
  for (WORD i = 0; i < header.count; ++i) {
    GroupIconEntry entry{};
    std::memcpy(&entry, group.data() + sizeof header + i * sizeof entry, sizeof entry);
    const int width = entry.width == 0 ? 256 : entry.width;
    const int height = entry.height == 0 ? 256 : entry.height;
    SCOPED_TRACE(width);
    EXPECT_EQ(width, height);
    EXPECT_EQ(entry.bits, 32);
    EXPECT_FALSE(resource_bytes(RT_ICON, entry.id).empty()) << "the group names an image that is not there";
    sizes.insert(width);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
}

TEST(ProgramIcon, LoadsInColourAtEachSize) {
  for (int size : {16, 32, 48, 256}) {
    SCOPED_TRACE(size);
    HICON icon = static_cast<HICON>(
        ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconGroup), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(::GetIconInfo(icon, &info));
    ASSERT_NE(info.hbmColor, nullptr) << "a monochrome icon";
    BITMAP bitmap{};
    ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    EXPECT_EQ(bitmap.bmHeight, size);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(icon);
  }
}

TEST(ProgramIcon, DefaultWindowIconIsTheProgramsIconAtTheSystemSizeInRgba) {
  auto image = load_program_icon();
  ASSERT_TRUE(image) << "no default window icon";
  const int size = ::GetSystemMetrics(SM_CXICON) < 1 ? 32 : ::GetSystemMetrics(SM_CXICON);
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(size));
  EXPECT_EQ(image->height, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CYICON) < 1 ? 32 : ::GetSystemMetrics(SM_CYICON)));
  ASSERT_EQ(image->pixels.size(), static_cast<std::size_t>(image->width) * image->height * 4);
  // Red, green, blue, alpha: the corner is transparent, the left of the centre row the brand
  // blue (0x17, 0x69, 0xff), opaque.
  EXPECT_EQ(image->pixels[3], 0);
  const std::size_t at = (static_cast<std::size_t>(image->height / 2) * image->width + image->width / 6) * 4;
  EXPECT_EQ(image->pixels[at + 0], 0x17);
  EXPECT_EQ(image->pixels[at + 1], 0x69);
  EXPECT_EQ(image->pixels[at + 2], 0xff);
  EXPECT_EQ(image->pixels[at + 3], 0xff);
}

TEST(ProgramIcon, AModuleWithoutTheIconGivesNoDefaultWindowIcon) {
  EXPECT_FALSE(load_program_icon(::GetModuleHandleW(L"kernel32.dll")));
}

// Starts the helper with this command line after its own path and answers what it read of it.
std::optional<std::string> read_back(const std::wstring& arguments) {
  TempFolder folder;
  const std::filesystem::path record = folder.path() / "args.txt";
  ::SetEnvironmentVariableW(L"KADREL_RECORD_FILE", record.wstring().c_str());
  OwnedHandle child = start(beside_me(KADREL_OWN_ARGS_EXE), arguments);
  if (!child) return std::nullopt;
  const Finished finished = wait_for(child.get(), std::chrono::seconds(60));
  if (!finished.ended || finished.code != 0) return std::nullopt;
  return read_text(record);
}

TEST(CommandLine, ArgumentsArriveAsUtf8SplitByTheSystemsRules) {
  struct Case {
    const wchar_t* tail;  // after the quoted program path and a space
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {L"", {}},
      {L"--background", {"--background"}},
      {L"   --background   \"deux mots\"  ", {"--background", "deux mots"}},
      {L"\"Relevé d’août\" \x00DCn\x00EF" L"c\x00F8" L"d\x00E9 \x65E5\x672C \xD83D\xDE00",
       {"Relevé d’août", "Ünïcødé", "日本", "😀"}},
      {L"\"dit \\\"bonjour\\\"\" a\\\\b \"fin\\\\\"", {"dit \"bonjour\"", "a\\\\b", "fin\\"}},
      {L"\"\" x", {"", "x"}},
      // An unpaired surrogate cannot be UTF-8: it becomes U+FFFD.
      {L"a\xD800z", {"a\xEF\xBF\xBDz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(narrow(c.tail));
    auto text = read_back(c.tail);
    ASSERT_TRUE(text) << "the helper did not run";
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text->size()) {
      const std::size_t end = text->find('\n', start);
      lines.push_back(text->substr(start, end - start));
      start = end + 1;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::filesystem::path(widen(lines.front())), beside_me(KADREL_OWN_ARGS_EXE)) << "the program's own path first";
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.args);
  }
}

TEST(CommandLine, ThisProcessReadsItsOwnCommandLine) {
  const auto args = process_arguments();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(std::filesystem::path(widen(args.front())).filename(), std::filesystem::path(own_path()).filename());
}

}  // namespace
}  // namespace kadrel::platform::windows_desktop
