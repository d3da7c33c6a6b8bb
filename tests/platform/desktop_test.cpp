// Launch at login, the single-instance hand-over and the markup escape, on the real system
// facilities with temporary folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <glib.h>

#include "context/build_settings.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/linux/notifier.hpp"
#include "platform/linux/single_instance.hpp"
#include "support/child_process.hpp"
#include "support/fakes.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

using namespace std::chrono_literals;
using fs_path = std::filesystem::path;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Unset for the scope.
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::unsetenv(name);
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
  // Nothing makes the session hold the start back until a tray is there (LXQt would wait a
  // minute on a desktop without one).
  EXPECT_EQ(text.find("X-LXQt-Need-Tray"), std::string::npos) << text;
  EXPECT_TRUE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(*autostart.is_enabled());
  EXPECT_TRUE(autostart.disable());  // already off
}

// A process killed while it saves the entry leaves at most temporaries of its own beside it,
// which the next start removes; nothing else of the folder goes.
TEST(Autostart, KillsWhileSavingLeaveOnlyTemporariesThatTheNextStartRemoves) {
  testing::TempDir temp;
  ScopedEnv config("XDG_CONFIG_HOME", temp.path().string());
  const std::string id = "example.tuvik.kadrel.recette";
  const auto folder = temp.path() / "autostart";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "other-program.desktop") << "[Desktop Entry]\n";
  const std::string uuid = "0123456789ab4def8123456789abcdef";
  std::ofstream(folder / ("other-program.tmp-" + uuid)) << "not ours";
  std::mt19937 random(std::random_device{}());
  for (int kill = 0; kill < 6; ++kill) {
    SCOPED_TRACE(kill);
    const auto progress = temp.path() / ("saved-" + std::to_string(kill));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      XdgAutostart autostart(id, "Tuvik Kadrel Recette", "/opt/tuvik/bin", {"--background"});
      for (bool first = true;; first = false) {
        (void)autostart.enable();
        if (first) std::ofstream(progress) << "1";
      }
    }
    const auto started = std::chrono::steady_clock::now();
    while (!std::filesystem::exists(progress) && std::chrono::steady_clock::now() - started < 30s) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20'000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Whatever the kill left is the entry and its temporaries, each named as only it names them.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == id + ".desktop" || name.starts_with(id + ".tmp-") || name.starts_with("other-program."))
          << name;
    }
    XdgAutostart next(id, "Tuvik Kadrel Recette", "/opt/tuvik/bin", {"--background"});
    next.remove_interrupted_writes();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{id + ".desktop", "other-program.desktop", "other-program.tmp-" + uuid}));
    auto enabled = next.is_enabled();
    ASSERT_TRUE(enabled);
    EXPECT_TRUE(*enabled);
  }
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
  const auto data = temp.path() / "data";
  auto folder = instance_folder("tuvik.test.kadrel.recette", data);
  ASSERT_TRUE(folder) << folder.error();
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Opened up to others: refused rather than used.
  ::chmod(folder->c_str(), 0755);
  EXPECT_FALSE(instance_folder("tuvik.test.kadrel.recette", data));
  EXPECT_FALSE(instance_folder("../escape", data));
  EXPECT_FALSE(instance_folder("", data));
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
  const auto data = temp.path() / "data";
  SocketSingleInstance first(id, data);
  std::vector<SingleInstance::Handover> received;
  auto mine = first.acquire({{"/bin/first"}, "/"}, [&](SingleInstance::Handover h) { received.push_back(h); });
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_TRUE(*mine);

  // An oversized message and a malformed one change nothing.
  auto folder = instance_folder(id, data);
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
    SocketSingleInstance other(id, data);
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

fs_path private_folder(const fs_path& path) {
  std::filesystem::create_directories(path);
  ::chmod(path.c_str(), 0700);
  return path;
}

// A first instance that keeps what second starts hand it.
struct FirstInstance {
  FirstInstance(const std::string& id, const fs_path& data) : instance(id, data) {
    acquired = instance.acquire({{"/bin/first"}, "/"}, [this](SingleInstance::Handover h) { received.push_back(h); });
  }
  SocketSingleInstance instance;
  std::vector<SingleInstance::Handover> received;
  Result<bool> acquired = fail("pas lancé");
};

// A second start on its own thread, since the first one's loop runs on this one; waited for
// until it ended and, when `handing_over`, the first one received its arguments.
Result<bool> second_start(const std::string& id, const fs_path& data, const FirstInstance& first, bool handing_over) {
  Result<bool> result = fail("pas lancé");
  std::atomic<bool> ended = false;
  std::thread second([&] {
    SocketSingleInstance other(id, data);
    result = other.acquire({{"/bin/second"}, "/tmp"}, [](SingleInstance::Handover) {});
    ended = true;
  });
  spin(8000ms, [&] { return ended.load() && (!handing_over || !first.received.empty()); });
  second.join();
  return result;
}

// Where the socket goes for each runtime folder a start may be given: only a folder that no
// other user can create or enter; otherwise the data folder. The lock is in the data folder.
TEST(SingleInstance, TheSocketIsOnlyWhereNoOtherUserCanCreateIt) {
  const std::string id = "tuvik.test.kadrel.recette";
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const fs_path& temp)> runtime;  // none: unset
    bool in_runtime;
  };
  const Case cases[] = {
      {"unset", [](const fs_path&) { return std::nullopt; }, false},
      {"relative", [](const fs_path&) { return std::string("run"); }, false},
      {"the shared /tmp", [](const fs_path&) { return std::string("/tmp"); }, false},
      {"open to others",
       [](const fs_path& temp) {
         auto path = private_folder(temp / "open");
         ::chmod(path.c_str(), 0755);
         return path.string();
       },
       false},
      {"a link to a private folder",
       [](const fs_path& temp) {
         std::filesystem::create_symlink(private_folder(temp / "real"), temp / "link");
         return (temp / "link").string();
       },
       false},
      {"another user's",
       [](const fs_path& temp) -> std::optional<std::string> {
         auto path = private_folder(temp / "foreign");
         if (::geteuid() != 0 || ::chown(path.c_str(), 4242, 4242) != 0) return std::string("/tmp");
         return path.string();
       },
       false},
      {"private", [](const fs_path& temp) { return private_folder(temp / "run").string(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const auto data = temp.path() / "data";
    auto runtime = c.runtime(temp.path());
    std::optional<ScopedEnv> env;
    if (runtime) env.emplace("XDG_RUNTIME_DIR", *runtime); else env.emplace("XDG_RUNTIME_DIR");
    auto folder = instance_folder(id, data);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.in_runtime ? fs_path(*runtime) / id : data);
    struct stat info {};
    ASSERT_EQ(::lstat(data.c_str(), &info), c.in_runtime ? -1 : 0);
    if (!c.in_runtime) {
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    }

    SocketSingleInstance first(id, data);
    auto mine = first.acquire({{"/bin/first"}, "/"}, [](SingleInstance::Handover) {});
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_TRUE(*mine);
    EXPECT_TRUE(std::filesystem::is_regular_file(data / kInstanceLockFile));
  }
}

TEST(SingleInstance, APathPlantedInTmpByAnotherUserCannotBlockAStart) {
  testing::TempDir temp;
  ScopedEnv runtime("XDG_RUNTIME_DIR");
  const std::string id = "tuvik.test.kadrel.recette-" + std::to_string(::getpid());
  const fs_path planted = fs_path("/tmp") / (id + "-" + std::to_string(::getuid()));
  std::filesystem::create_directories(planted);
  ::chmod(planted.c_str(), 0777);
  if (::geteuid() == 0) (void)::chown(planted.c_str(), 4242, 4242);
  SocketSingleInstance first(id, temp.path() / "data");
  auto mine = first.acquire({{"/bin/first"}, "/"}, [](SingleInstance::Handover) {});
  EXPECT_TRUE(mine && *mine) << (mine ? "" : mine.error());
  EXPECT_TRUE(std::filesystem::is_empty(planted));
  std::filesystem::remove_all(planted);
}

// The lock guards the data folder whatever each start's environment: a second start on the same
// data folder never runs, and hands over when both reach the same socket.
TEST(SingleInstance, ASecondStartOnTheSameDataFolderNeverRunsWhateverItsRuntimeFolder) {
  struct Case {
    const char* name;
    bool first_has_runtime;
    bool second_has_runtime;
    bool handed_over;  // otherwise refused with a sentence
  };
  const Case cases[] = {
      {"neither has a runtime folder", false, false, true},
      {"both have one", true, true, true},
      {"only the first has one", true, false, false},
      {"only the second has one", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    const std::string id = "tuvik.test.kadrel.recette";
    const auto data = temp.path() / "data";
    const auto run = private_folder(temp.path() / "run").string();
    std::optional<ScopedEnv> env;
    if (c.first_has_runtime) env.emplace("XDG_RUNTIME_DIR", run); else env.emplace("XDG_RUNTIME_DIR");
    FirstInstance first(id, data);
    ASSERT_TRUE(first.acquired && *first.acquired);

    env.reset();
    if (c.second_has_runtime) env.emplace("XDG_RUNTIME_DIR", run); else env.emplace("XDG_RUNTIME_DIR");
    const Result<bool> second_result = second_start(id, data, first, c.handed_over);
    if (c.handed_over) {
      ASSERT_TRUE(second_result) << second_result.error();
      EXPECT_FALSE(*second_result);
      EXPECT_EQ(first.received.size(), 1u);
    } else {
      ASSERT_FALSE(second_result);
      EXPECT_TRUE(second_result.error().starts_with(kInstanceHandover)) << second_result.error();
    }
  }
}

// Stands in for a running instance that closes every connection at once, as one does while it
// holds all the connections it serves: it holds the lock and accepts and closes as fast as it
// can. It runs in a process of its own with a single thread, so that the test process has no
// other thread when it forks the second starts.
class ClosingInstance {
 public:
  ClosingInstance(const fs_path& data, const fs_path& socket_folder) {
    lock_ = ::open((private_folder(data) / kInstanceLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock_, LOCK_EX);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (private_folder(socket_folder) / kInstanceSocketFile).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const bool bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::listen(listener, 64) == 0;
    if (bound) {
      closer_ = ::fork();
      if (closer_ == 0) {
        for (;;) {
          const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) ::close(client);
        }
      }
    }
    ::close(listener);  // the closer holds its own copy
  }
  ~ClosingInstance() {
    if (closer_ > 0) {
      ::kill(closer_, SIGKILL);
      ::waitpid(closer_, nullptr, 0);
    }
    ::close(lock_);
  }
  bool ready() const { return lock_ >= 0 && closer_ > 0; }

 private:
  int lock_ = -1;
  pid_t closer_ = -1;
};

TEST(SingleInstance, ASecondStartThatTheRunningInstanceClosesOnEndsWithASentenceNotASignal) {
  testing::TempDir temp;
  const std::string id = "tuvik.test.kadrel.recette";
  const auto run = private_folder(temp.path() / "run");
  ScopedEnv runtime("XDG_RUNTIME_DIR", run.string());
  ClosingInstance running(temp.path() / "data", run / id);
  ASSERT_TRUE(running.ready());
  // The second starts run in a child, where a SIGPIPE would end them. Many tries, since the
  // close may come before or after the message; a machine where each try waits out its
  // patience ends the tries after 20 s instead of the test's time limit.
  GTEST_FLAG_SET(death_test_style, "fast");
  const SingleInstance::Handover mine{{"/bin/second", std::string(32 * 1024, 'a')}, "/"};
  EXPECT_EXIT(
      {
        const auto end = std::chrono::steady_clock::now() + 20s;
        for (int i = 0; i < 50 && std::chrono::steady_clock::now() < end; ++i) {
          SocketSingleInstance second(id, temp.path() / "data");
          auto result = second.acquire(mine, [](SingleInstance::Handover) {});
          if (result || !result.error().starts_with(kInstanceHandover)) std::_Exit(2);
        }
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

// The program itself, with a private home; it must end within the limit. A sanitizer build
// on a loaded machine takes many seconds to start, so the limits are generous: they only stop a
// program that hangs.
struct ProgramEnd {
  bool exited = false;
  int code = -1;
  int signal = 0;
  std::string output;
};

struct StartedProgram {
  pid_t pid = -1;
  fs_path log;
};

// Starts the program with exactly this environment, its standard error in `log`.
StartedProgram start_program(std::vector<std::string> env, const fs_path& log) {
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = KADREL_PROGRAM;
  char* argv[] = {program.data(), nullptr};
  StartedProgram started{-1, log};
  if (posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) started.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

// Waits for the program's end until the deadline (then kills it), calling `meanwhile` between
// two looks (for a running instance that serves it in this process).
ProgramEnd finish_program(const StartedProgram& started, std::chrono::steady_clock::time_point deadline,
                          const std::function<void()>& meanwhile = {}) {
  ProgramEnd end;
  if (started.pid <= 0) return end;
  int status = 0;
  while (::waitpid(started.pid, &status, WNOHANG) != started.pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(started.pid, SIGKILL);
      ::waitpid(started.pid, &status, 0);
      end.output = "(did not end)";
      return end;
    }
    if (meanwhile) meanwhile();
    std::this_thread::sleep_for(10ms);
  }
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : -1;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::ifstream in(started.log);
  std::stringstream output;
  output << in.rdbuf();
  end.output = output.str();
  return end;
}

constexpr auto kProgramLimit = 100s;

std::vector<std::string> program_env(const fs_path& home, const fs_path& runtime) {
  return {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
          "PATH=/usr/bin:/bin"};
}

ProgramEnd run_program(const fs_path& home, const fs_path& runtime) {
  return finish_program(start_program(program_env(home, runtime), home / "program.log"),
                        std::chrono::steady_clock::now() + kProgramLimit);
}

const std::string kProgramIdentifier =
    std::string(context::settings::kIdentifier) + context::settings::kIdentifierSuffix;

TEST(SingleInstance, TheProgramsSecondStartSaysWhyItEnds) {
  testing::TempDir temp;
  const auto run = private_folder(temp.path() / "run");
  ClosingInstance running(temp.path() / "data" / kProgramIdentifier, run / kProgramIdentifier);
  ASSERT_TRUE(running.ready());
  // Ten starts at once (the stand-in closes on each): each is a whole program start, so ten in
  // a row would take minutes under the sanitizers on a busy machine.
  std::vector<StartedProgram> starts;
  for (int i = 0; i < 10; ++i) {
    starts.push_back(start_program(program_env(temp.path(), run), temp.path() / ("program-" + std::to_string(i) + ".log")));
  }
  const auto deadline = std::chrono::steady_clock::now() + kProgramLimit;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_GT(starts[i].pid, 0);
    const ProgramEnd end = finish_program(starts[i], deadline);
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal << " " << end.output;
    EXPECT_EQ(end.code, 1);
    EXPECT_TRUE(end.output.starts_with("Impossible de lancer Tuvik Kadrel: L’instance déjà lancée ne répond pas"))
        << end.output;
  }
}

// Refused data folders: a link that leads to nothing (or to a file) is refused with its sentence
// before anything is written.
TEST(SingleInstance, TheProgramRefusesADataFolderThatIsALinkBeforeAnything) {
  testing::TempDir temp;
  const auto run = private_folder(temp.path() / "run");
  const auto elsewhere = private_folder(temp.path() / "elsewhere");
  std::filesystem::create_directories(temp.path() / "data");
  std::filesystem::create_symlink(elsewhere / "missing", temp.path() / "data" / kProgramIdentifier);
  const ProgramEnd end = run_program(temp.path(), run);
  ASSERT_TRUE(end.exited) << "ended by signal " << end.signal << " " << end.output;
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.output,
            "Impossible de lancer Tuvik Kadrel: Dossier Tuvik Remote refusé : c’est un lien symbolique et non un "
            "vrai dossier\n");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// A data folder the user moved elsewhere and linked to is used: the start gets past the data
// folder and the single instance (its lock is made there) to the display, which the test has not.
TEST(SingleInstance, TheProgramUsesADataFolderLinkedToAFolderOfTheUsers) {
  testing::TempDir temp;
  const auto run = private_folder(temp.path() / "run");
  const auto elsewhere = private_folder(temp.path() / "elsewhere");
  ::chmod(elsewhere.c_str(), 0755);
  std::filesystem::create_directories(temp.path() / "data");
  std::filesystem::create_symlink(elsewhere, temp.path() / "data" / kProgramIdentifier);
  const ProgramEnd end = run_program(temp.path(), run);
  ASSERT_TRUE(end.exited) << "ended by signal " << end.signal << " " << end.output;
  EXPECT_EQ(end.code, 1);
  EXPECT_EQ(end.output, "Impossible de lancer Tuvik Kadrel: aucun affichage graphique\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(elsewhere / kInstanceLockFile));
  struct stat info {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Without a runtime folder the socket is in the data folder, whose path from a deep home is
// longer than a socket address holds: the first start runs and a second one hands over.
TEST(SingleInstance, AHomeOf200BytesWithoutARuntimeFolderStartsAndHandsOver) {
  testing::TempDir temp;
  fs_path home = temp.path() / "h";
  home += std::string(200 - home.string().size(), 'x');
  ASSERT_EQ(home.string().size(), 200u);
  std::filesystem::create_directories(home);
  const std::vector<std::string> env{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  const fs_path data = home / ".local" / "share" / kProgramIdentifier;
  ASSERT_GT((data / kInstanceSocketFile).string().size(), sizeof(sockaddr_un{}.sun_path));

  // The program's own first start gets past the single instance (to the missing display).
  const ProgramEnd alone = finish_program(start_program(env, temp.path() / "first.log"),
                                          std::chrono::steady_clock::now() + kProgramLimit);
  ASSERT_TRUE(alone.exited) << "ended by signal " << alone.signal << " " << alone.output;
  EXPECT_EQ(alone.output, "Impossible de lancer Tuvik Kadrel: aucun affichage graphique\n");

  // A first instance here, with the same environment; the program then hands over to it.
  ScopedEnv no_runtime("XDG_RUNTIME_DIR");
  ScopedEnv no_data("XDG_DATA_HOME");
  FirstInstance first(kProgramIdentifier, data);
  ASSERT_TRUE(first.acquired) << first.acquired.error();
  ASSERT_TRUE(*first.acquired);
  EXPECT_EQ(std::filesystem::status(data / kInstanceSocketFile).type(), std::filesystem::file_type::socket);
  const ProgramEnd second = finish_program(start_program(env, temp.path() / "second.log"),
                                           std::chrono::steady_clock::now() + kProgramLimit, [] {
                                             while (g_main_context_pending(nullptr)) {
                                               g_main_context_iteration(nullptr, FALSE);
                                             }
                                           });
  ASSERT_TRUE(second.exited) << "ended by signal " << second.signal << " " << second.output;
  EXPECT_EQ(second.code, 0) << second.output;
  spin(5000ms, [&] { return !first.received.empty(); });
  ASSERT_EQ(first.received.size(), 1u);
  EXPECT_EQ(first.received[0].args, (std::vector<std::string>{KADREL_PROGRAM}));
}

// Whatever stands at the socket's place when the first instance starts (a file, a link, a
// folder with something in it) gives way to its socket, and a second start hands over.
TEST(SingleInstance, ANonSocketAtTheSocketsPlaceNeverStopsAStart) {
  const std::string id = "tuvik.test.kadrel.recette";
  struct Case {
    const char* name;
    std::function<void(const fs_path& socket, const fs_path& temp)> plant;
    bool moved_aside = false;  // kept under another name, with what it holds
  };
  const Case cases[] = {
      {"a file", [](const fs_path& socket, const fs_path&) { std::ofstream(socket) << "x"; }},
      {"a link", [](const fs_path& socket, const fs_path& temp) {
         std::ofstream(temp / "target") << "kept";
         std::filesystem::create_symlink(temp / "target", socket);
       }},
      {"an empty folder", [](const fs_path& socket, const fs_path&) { std::filesystem::create_directory(socket); }},
      {"a folder with a file", [](const fs_path& socket, const fs_path&) {
         std::filesystem::create_directory(socket);
         std::ofstream(socket / "inside") << "kept";
       },
       true},
      {"a FIFO", [](const fs_path& socket, const fs_path&) { ASSERT_EQ(::mkfifo(socket.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    ScopedEnv runtime("XDG_RUNTIME_DIR");
    const auto data = private_folder(temp.path() / "data");
    c.plant(data / kInstanceSocketFile, temp.path());
    FirstInstance first(id, data);
    ASSERT_TRUE(first.acquired) << first.acquired.error();
    EXPECT_TRUE(*first.acquired);
    EXPECT_EQ(std::filesystem::symlink_status(data / kInstanceSocketFile).type(), std::filesystem::file_type::socket);
    const Result<bool> second_result = second_start(id, data, first, true);
    ASSERT_TRUE(second_result) << second_result.error();
    EXPECT_FALSE(*second_result);
    EXPECT_EQ(first.received.size(), 1u);
    if (std::filesystem::exists(temp.path() / "target")) {
      EXPECT_EQ(kadrel::testing::read_text(temp.path() / "target"), "kept");
    }
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      if (entry.path().filename().string().starts_with("instance.sock.aside-")) {
        EXPECT_EQ(kadrel::testing::read_text(entry.path() / "inside"), "kept");
        ++aside;
      }
    }
    EXPECT_EQ(aside, c.moved_aside ? 1 : 0);
  }
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
