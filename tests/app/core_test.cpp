#include <fstream>

#include <gtest/gtest.h>

#include "app/core.hpp"
#include "support/test_app.hpp"

namespace kadrel {
namespace {

using testing::TestApp;

TEST(DataFolder, CreatedWithParentsAndRecreatedAfterRemoval) {
  TestApp t;
  auto first = ensure_app_data_dir(t.app());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, t.data_dir());
  EXPECT_EQ(*ensure_app_data_dir(t.app()), *first);
  std::filesystem::remove_all(*first);
  EXPECT_TRUE(ensure_app_data_dir(t.app()));
  EXPECT_TRUE(std::filesystem::is_directory(*first));
}

TEST(DataFolder, Failures) {
  {
    TestApp t;
    std::filesystem::create_directories(t.data_dir().parent_path());
    std::ofstream(t.data_dir()) << "not a folder";
    auto refused = ensure_app_data_dir(t.app());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Impossible de créer le dossier Tuvik Remote : "));
  }
  {
    TestApp t;
    t.paths.broken = "unknown path";
    auto refused = ensure_app_data_dir(t.app());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Impossible de déterminer le dossier Tuvik Remote : unknown path");
  }
}

TEST(BackgroundSwitch, ExactWholeArgumentAnywhere) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(started_in_background(Args{"prog", "--background"}));
  EXPECT_TRUE(started_in_background(Args{"--background"}));
  EXPECT_TRUE(started_in_background(Args{"prog", "--no-autostart", "--background"}));
  EXPECT_FALSE(started_in_background(Args{"prog", "--Background"}));
  EXPECT_FALSE(started_in_background(Args{"prog", "--background=1"}));
  EXPECT_FALSE(started_in_background(Args{"prog", " --background"}));
  EXPECT_FALSE(started_in_background(Args{"prog", "\xff--background"}));
}

TEST(MainWindow, VisibilityComesFromTheMirror) {
  TestApp t;
  EXPECT_FALSE(main_window_exists(t.app()));
  EXPECT_FALSE(is_main_window_visible(t.app()));
  platform::WindowDescription main;
  main.label = "main";
  main.visible = false;
  ASSERT_TRUE(t.shell.create_window(main));
  EXPECT_TRUE(main_window_exists(t.app()));
  EXPECT_FALSE(is_main_window_visible(t.app()));
  ASSERT_TRUE(t.shell.show("main"));
  EXPECT_TRUE(is_main_window_visible(t.app()));
  ASSERT_TRUE(t.shell.destroy("main"));
  EXPECT_FALSE(main_window_exists(t.app()));
  EXPECT_FALSE(is_main_window_visible(t.app()));
}

}  // namespace
}  // namespace kadrel
