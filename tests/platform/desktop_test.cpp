// Launch at login, the single-instance hand-over and the markup escape, on the real system
// facilities with temporary folders.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <glib.h>

#include "platform/linux/autostart.hpp"
#include "platform/linux/notifier.hpp"
#include "platform/linux/single_instance.hpp"
#include "support/fakes.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Autostart, EntryQuotesTheExecutableAndCarriesTheSwitch) {
  testing::TempDir temp;
  ScopedEnv config("XDG_CONFIG_HOME", temp.path().string());
  XdgAutostart autostart("example.tuvik.kadrel.recette", "Tuvik Kadrel Recette",
                         "/opt/Mes Programmes/Tuvik \"K\"/$bin", {"--background"});
  auto before = autostart.is_enabled();
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  ASSERT_TRUE(autostart.enable());
  auto path = autostart.entry_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, temp.path() / "autostart" / "example.tuvik.kadrel.recette.desktop");
  std::ifstream file(*path);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\nName=Tuvik Kadrel Recette\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"/opt/Mes Programmes/Tuvik \\\\\"K\\\\\"/\\\\$bin\" \"--background\"\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(*autostart.is_enabled());
  EXPECT_TRUE(autostart.disable());  // already off
}

TEST(Autostart, QuotingOfSpecialCharacters) {
  EXPECT_EQ(quote_exec_argument("/usr/bin/app"), "\"/usr/bin/app\"");
  EXPECT_EQ(quote_exec_argument("/a%b"), "\"/a%%b\"");
  EXPECT_EQ(quote_exec_argument("/a`b"), "\"/a\\\\`b\"");
  EXPECT_EQ(quote_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
}

TEST(Toasts, EveryTextIsEscaped) {
  EXPECT_EQ(escape_markup("<b>Disque & \"C\"</b>"), "&lt;b&gt;Disque &amp; &quot;C&quot;&lt;/b&gt;");
  EXPECT_EQ(escape_markup("Votre notification Tuvik fonctionne."), "Votre notification Tuvik fonctionne.");
}

TEST(SingleInstance, HandoverMessagesAreReadStrictly) {
  SingleInstance::Handover h{{"/usr/bin/Tuvik-Kadrel-Recette", "--background"}, "/home/u"};
  auto decoded = decode_handover(encode_handover(h));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->args, h.args);
  EXPECT_EQ(decoded->cwd, h.cwd);
  for (const char* bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}",
                          "{\"args\":[],\"cwd\":\"/\",\"cwd\":\"/x\"}", "{\"args\":\"a\",\"cwd\":\"/\"}"}) {
    EXPECT_FALSE(decode_handover(bad)) << bad;
  }
  EXPECT_FALSE(decode_handover(std::string(kHandoverLimit + 1, ' ')));
}

TEST(SingleInstance, FolderMustBeTheUsersAlone) {
  testing::TempDir temp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", temp.path().string());
  auto folder = instance_folder("tuvik.test.kadrel.recette");
  ASSERT_TRUE(folder) << folder.error();
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Opened up to others: refused rather than used.
  ::chmod(folder->c_str(), 0755);
  EXPECT_FALSE(instance_folder("tuvik.test.kadrel.recette"));
  EXPECT_FALSE(instance_folder("../escape"));
  EXPECT_FALSE(instance_folder(""));
}

void spin(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
}

TEST(SingleInstance, SecondStartHandsItsArgumentsOverAndOversizedMessagesAreDropped) {
  testing::TempDir temp;
  ScopedEnv runtime("XDG_RUNTIME_DIR", temp.path().string());
  const std::string id = "tuvik.test.kadrel.recette";
  SocketSingleInstance first(id);
  std::vector<SingleInstance::Handover> received;
  auto mine = first.acquire({{"/bin/first"}, "/"}, [&](SingleInstance::Handover h) { received.push_back(h); });
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_TRUE(*mine);

  // An oversized message and a malformed one change nothing.
  auto folder = instance_folder(id);
  ASSERT_TRUE(folder);
  auto raw_send = [&](const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (*folder / "instance.sock").string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::thread writer([fd, bytes] {
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    spin(600ms, [] { return false; });
    writer.join();
    ::close(fd);
  };
  raw_send("{\"args\":[\"" + std::string(kHandoverLimit + 10, 'a') + "\"],\"cwd\":\"/\"}");
  raw_send("pas du JSON");
  EXPECT_TRUE(received.empty());

  // A second start, on its own thread since the first one's loop runs here.
  Result<bool> second_result = fail("pas lancé");
  std::thread second([&] {
    SocketSingleInstance other(id);
    second_result = other.acquire({{"/bin/second", "--x"}, "/tmp"}, [](SingleInstance::Handover) {});
  });
  spin(5000ms, [&] { return !received.empty(); });
  second.join();
  ASSERT_TRUE(second_result) << second_result.error();
  EXPECT_FALSE(*second_result);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"/bin/second", "--x"}));
  EXPECT_EQ(received[0].cwd, "/tmp");
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
