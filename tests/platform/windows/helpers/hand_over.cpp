// The update hand-over of a running first instance: hand_over IDENTIFIER INSTALLER FOLDER NOTE
// takes the single instance of IDENTIFIER, then hands over to a copy of INSTALLER staged under
// FOLDER, and writes to NOTE whether the installer was already running when the hand-over let
// go of what it holds. Exit codes: 0 the hand-over ended the process, 3 it was not the first
// instance, 4 the hand-over failed, 5 the installer could not be read.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/windows/installer.hpp"
#include "platform/windows/single_instance.hpp"

namespace {

constexpr const wchar_t* kInstallerName = L"Tuvik Kadrel Recette setup.exe";

using kadrel::platform::windows_desktop::HeldResource;
using kadrel::platform::windows_desktop::OwnedHandle;

// Notes, when let go, whether a process of the installer's name runs already.
class InstallerWatch final : public HeldResource {
 public:
  explicit InstallerWatch(std::filesystem::path note) : note_(std::move(note)) {}
  void release() override {
    (void)kadrel::write_file_atomic(note_, kadrel::as_bytes(installer_running() ? "installer running\n"
                                                                                  : "installer not started\n"));
  }
  void take_back() override {}

 private:
  static bool installer_running() {
    OwnedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return true;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
      if (std::wcscmp(entry.szExeFile, kInstallerName) == 0) return true;
    }
    return false;
  }
  std::filesystem::path note_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  using namespace kadrel::platform::windows_desktop;
  PipeSingleInstance instance(argv[1], [](std::function<void()>) {});
  auto first = instance.acquire({}, nullptr);
  if (!first || !*first) return 3;
  auto installer = kadrel::read_file_capped(argv[2], 64 * 1024 * 1024);
  if (!installer) return 5;
  InstallerWatch watch(argv[4]);
  WindowsInstallerLauncher launcher(argv[3]);
  launcher.release_before_start({&instance, &watch});
  auto handed = launcher.launch_and_exit(*installer, narrow(kInstallerName));
  std::fprintf(stderr, "%s\n", handed ? "returned" : handed.error().c_str());
  return 4;
}
