#include "platform/linux/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/fakes.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits (bounded) for a file a detached child writes; its text once it ends with "end\n".
std::string wait_for_record(const std::filesystem::path& path) {
  for (int i = 0; i < 6'000; ++i) {
    const std::string text = read_file(path);
    if (text.ends_with("end\n")) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_file(path);
}

// An installer that records its arguments, whether it leads its own session, and its input.
std::string recording_installer(const std::filesystem::path& record) {
  return "#!/bin/sh\n"
         "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done > '" + record.string() + ".tmp'\n"
         "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
         "[ \"$sid\" = \"$$\" ] && echo leader >> '" + record.string() + ".tmp'\n"
         "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && echo stdin-null >> '" + record.string() + ".tmp'\n"
         "echo end >> '" + record.string() + ".tmp'\n"
         "mv '" + record.string() + ".tmp' '" + record.string() + "'\n";
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(LinuxInstaller, StagesTheBytesInAPrivateFolder) {
  testing::TempDir temp;
  LinuxInstallerLauncher launcher(temp.path());
  const std::string bytes = "MZ installer";
  auto staged = launcher.stage(bytes_of(bytes), "Tuvik-Kadrel-Recette_0.4.0_x64-setup.exe");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->filename(), "Tuvik-Kadrel-Recette_0.4.0_x64-setup.exe");
  EXPECT_EQ(read_file(*staged), bytes);
  struct stat folder {}, file {};
  ASSERT_EQ(::stat(staged->parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(staged->c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0700u);
  EXPECT_EQ(staged->parent_path().parent_path(), temp.path());

  // Each hand-over gets a folder of its own.
  auto again = launcher.stage(bytes_of(bytes), "Tuvik-Kadrel-Recette_0.4.0_x64-setup.exe");
  ASSERT_TRUE(again);
  EXPECT_NE(again->parent_path(), staged->parent_path());

  for (const char* name : {"", ".", "..", "../setup.exe", "a/b.exe"}) {
    EXPECT_FALSE(launcher.stage(bytes_of(bytes), name)) << name;
  }
}

TEST(LinuxInstaller, StartsTheProgramItselfDetachedWithItsPassiveArguments) {
  testing::TempDir temp;
  const auto record = temp.path() / "record.txt";
  LinuxInstallerLauncher launcher(temp.path());
  // A name a shell would read as two commands: it must be run as it is, by no shell.
  const std::string name = "setup;touch pwned$(touch pwned2).exe";
  auto staged = launcher.stage(bytes_of(recording_installer(record)), name);
  ASSERT_TRUE(staged) << staged.error();
  auto started = launcher.start_detached(*staged);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(wait_for_record(record), "arg:/P\nleader\nstdin-null\nend\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(staged->parent_path() / "pwned2"));
}

TEST(LinuxInstaller, AnImageThatCannotStartIsAFailureAndTheProcessGoesOn) {
  testing::TempDir temp;
  LinuxInstallerLauncher launcher(temp.path());
  const std::string garbage = "MZ\x90\x00 not a program this system can start";
  const auto result = launcher.launch_and_exit(bytes_of(garbage), "setup.exe");
  ASSERT_FALSE(result);
  // The staged copy is removed again.
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST(LinuxInstallerDeathTest, EndsTheProcessWithCodeZeroOnceTheInstallerRuns) {
  testing::TempDir temp;
  const auto record = temp.path() / "record.txt";
  const std::string script = recording_installer(record);
  EXPECT_EXIT(
      {
        LinuxInstallerLauncher launcher(temp.path());
        (void)launcher.launch_and_exit(bytes_of(script), "setup.exe");
        std::exit(3);  // reached only when the hand-over returned
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(wait_for_record(record), "arg:/P\nleader\nstdin-null\nend\n");
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
