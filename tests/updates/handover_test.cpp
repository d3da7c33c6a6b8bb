#include <gtest/gtest.h>

#include <thread>

#include "channel_fixture.hpp"
#include "platform/linux/installer.hpp"
#include "updates/commands.hpp"

namespace kadrel::updates {
namespace {

using UpdateHandOverDeathTest = ChannelTest;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(UpdateHandOverDeathTest, FromTheManifestToARunningInstaller) {
  const auto record = keys_dir_->path() / "handover.txt";
  std::filesystem::remove(record);
  const std::string installer = "#!/bin/sh\n"
                                "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done > '" + record.string() + ".tmp'\n"
                                "echo end >> '" + record.string() + ".tmp'\n"
                                "mv '" + record.string() + ".tmp' '" + record.string() + "'\n";
  publish_release("0.4.0", installer, "Tuvik-Kadrel-Recette_0.4.0_x64-setup.exe");
  const auto checked = check();
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->status, "READY");

  platform::linux_desktop::LinuxInstallerLauncher launcher(keys_dir_->path());
  app().platform.installer = &launcher;
  EXPECT_EXIT(
      {
        const auto reply = kadrel_update_install(app());
        std::exit(reply ? 4 : 3);  // reached only when the hand-over returned
      },
      ::testing::ExitedWithCode(0), "");

  std::string text;
  for (int i = 0; i < 6'000 && !text.ends_with("end\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = read_file(record);
  }
  EXPECT_EQ(text, "arg:/P\nend\n");
  EXPECT_EQ(channel().installer_requests("Tuvik-Kadrel-Recette_0.4.0_x64-setup.exe"), 1u);
}

}  // namespace
}  // namespace kadrel::updates
