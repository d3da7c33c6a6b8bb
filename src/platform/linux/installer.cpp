#include "platform/linux/installer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.hpp"

extern char** environ;

namespace kadrel::platform::linux_desktop {
namespace {

bool usable_file_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Owns the spawn attributes and file actions for the length of one start.
struct SpawnSetup {
  posix_spawnattr_t attributes{};
  posix_spawn_file_actions_t actions{};
  bool attributes_ready = false;
  bool actions_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

LinuxInstallerLauncher::LinuxInstallerLauncher(std::filesystem::path parent, std::vector<std::string> arguments)
    : parent_(std::move(parent)), arguments_(std::move(arguments)) {}

Result<std::filesystem::path> LinuxInstallerLauncher::stage(std::span<const std::uint8_t> installer,
                                                            std::string_view file_name) const {
  if (!usable_file_name(file_name)) return fail("installer file name refused");
  std::error_code error;
  const std::filesystem::path parent = parent_.empty() ? std::filesystem::temp_directory_path(error) : parent_;
  if (error) return fail("no temporary folder");
  // mkdtemp makes the folder with mode 0700 under a name nobody could have taken before.
  std::string pattern = (parent / "tuvik-kadrel-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("private folder not created", system_error_text(errno));
  const std::filesystem::path folder(pattern);
  const std::filesystem::path program = folder / std::string(file_name);

  const int fd = ::open(program.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail("installer file not created", system_error_text(errno));
  Status written = write_all(fd, installer);
  if (written && ::fsync(fd) != 0) written = fail("installer file not flushed", system_error_text(errno));
  if (::close(fd) != 0 && written) written = fail("installer file not closed", system_error_text(errno));
  if (!written) {
    std::filesystem::remove_all(folder, error);
    return fail(written.error());
  }
  return program;
}

Result<pid_t> LinuxInstallerLauncher::start_detached(const std::filesystem::path& program) const {
  SpawnSetup setup;
  if (posix_spawnattr_init(&setup.attributes) != 0) return fail("spawn attributes unavailable");
  setup.attributes_ready = true;
  if (posix_spawn_file_actions_init(&setup.actions) != 0) return fail("spawn actions unavailable");
  setup.actions_ready = true;

  // Its own session, every signal back to its default action and none blocked.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setflags(&setup.attributes,
                           static_cast<short>(POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  // Nothing of ours follows it but the standard streams; its input is /dev/null.
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<std::string> texts;
  texts.reserve(arguments_.size() + 1);
  texts.push_back(program.string());
  texts.insert(texts.end(), arguments_.begin(), arguments_.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  // The program itself, never a shell: glibc reports an image that could not be started.
  const int started = ::posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (started != 0) return fail("installer not started", system_error_text(started));
  return child;
}

Status LinuxInstallerLauncher::launch_and_exit(std::span<const std::uint8_t> installer, std::string_view file_name) {
  auto program = stage(installer, file_name);
  if (!program) return fail(program.error());
  auto started = start_detached(*program);
  if (!started) {
    std::error_code error;
    std::filesystem::remove_all(program->parent_path(), error);
    return fail(started.error());
  }
  // The installer runs: end here, without exit handlers or static destructors over locks that
  // other threads may hold.
  ::_exit(0);
}

}  // namespace kadrel::platform::linux_desktop
