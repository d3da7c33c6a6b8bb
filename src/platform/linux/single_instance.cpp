#include "platform/linux/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/json.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

constexpr auto kClientTimeout = std::chrono::seconds(5);
constexpr auto kConnectPatience = std::chrono::seconds(3);

// Sends every byte; a peer that went away is an error, never a SIGPIPE.
Status send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (sent == 0) return fail("aucun octet envoyé");
    done += static_cast<std::size_t>(sent);
  }
  return ok();
}

// Bounds every wait of a blocking socket (connect to a full backlog, send, receive).
void bound_waits(int fd, std::chrono::seconds limit) {
  timeval patience{};
  patience.tv_sec = static_cast<time_t>(limit.count());
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
}

bool peer_is_me(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == getuid();
}

// The socket's place: its folder, held open, and the address that names the socket in it. A
// path longer than a socket address can hold (a deep home folder without a runtime folder) is
// named through the open folder instead, "/proc/self/fd/<n>/instance.sock", which reaches the
// same file whatever the folder's path.
class SocketPlace {
 public:
  static Result<SocketPlace> of(const std::filesystem::path& folder) {
    SocketPlace place;
    place.folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (place.folder_ < 0) return fail(kInstanceFolder, system_error_text(errno));
    std::string path = (folder / kInstanceSocketFile).string();
    if (path.size() >= sizeof place.address_.sun_path) {
      path = "/proc/self/fd/" + std::to_string(place.folder_) + "/" + kInstanceSocketFile;
    }
    place.address_.sun_family = AF_UNIX;
    std::memcpy(place.address_.sun_path, path.c_str(), path.size() + 1);
    return place;
  }
  SocketPlace() = default;
  SocketPlace(SocketPlace&& other) noexcept : folder_(std::exchange(other.folder_, -1)), address_(other.address_) {}
  SocketPlace& operator=(SocketPlace&&) = delete;
  ~SocketPlace() {
    if (folder_ >= 0) ::close(folder_);
  }

  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof address_; }

  // Clears the socket's name for a new socket, so that nothing standing there stops a start:
  // whatever is not a folder (an old socket, a link, a file, a FIFO) is unlinked, a link itself
  // and never what it leads to; an empty folder is removed; a folder with entries in it, or
  // anything that could not be removed, is moved aside under a new name.
  void clear() const {
    struct stat there {};
    if (::fstatat(folder_, kInstanceSocketFile, &there, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(there.st_mode) && ::unlinkat(folder_, kInstanceSocketFile, 0) == 0) return;
    if (S_ISDIR(there.st_mode) && ::unlinkat(folder_, kInstanceSocketFile, AT_REMOVEDIR) == 0) return;
    auto suffix = uuid_v4_compact();
    if (!suffix) return;
    const std::string aside = std::string(kInstanceSocketFile) + ".aside-" + *suffix;
    (void)::renameat(folder_, kInstanceSocketFile, folder_, aside.c_str());
  }

 private:
  int folder_ = -1;
  sockaddr_un address_{};
};

}  // namespace

struct SocketSingleInstance::Server {
  struct Client {
    int fd = -1;
    guint watch = 0;
    guint timer = 0;
    std::string buffer;
  };
  int fd = -1;
  guint watch = 0;
  std::function<void(Handover)> on_second;
  std::map<int, Client> clients;

  ~Server() {
    for (auto& [fd_key, client] : clients) {
      if (client.watch != 0) g_source_remove(client.watch);
      if (client.timer != 0) g_source_remove(client.timer);
      ::close(client.fd);
    }
    if (watch != 0) g_source_remove(watch);
    if (fd >= 0) ::close(fd);
  }

  void drop(int client_fd) {
    auto it = clients.find(client_fd);
    if (it == clients.end()) return;
    if (it->second.watch != 0) g_source_remove(it->second.watch);
    if (it->second.timer != 0) g_source_remove(it->second.timer);
    ::close(it->second.fd);
    clients.erase(it);
  }

  static gboolean on_accept(gint, GIOCondition, gpointer data) {
    auto* server = static_cast<Server*>(data);
    for (;;) {
      int client = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) break;
      if (!peer_is_me(client) || server->clients.size() >= 16) {
        ::close(client);
        continue;
      }
      Client& entry = server->clients[client];
      entry.fd = client;
      auto* key = new std::pair<Server*, int>(server, client);
      entry.watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, client,
                                       static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                       on_client, key, [](gpointer p) { delete static_cast<std::pair<Server*, int>*>(p); });
      auto* timer_key = new std::pair<Server*, int>(server, client);
      entry.timer = g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(std::chrono::milliseconds(kClientTimeout).count()),
          on_timeout, timer_key, [](gpointer p) { delete static_cast<std::pair<Server*, int>*>(p); });
    }
    return G_SOURCE_CONTINUE;
  }

  static gboolean on_timeout(gpointer data) {
    auto [server, client] = *static_cast<std::pair<Server*, int>*>(data);
    auto it = server->clients.find(client);
    if (it != server->clients.end()) {
      it->second.timer = 0;  // this source ends by returning REMOVE
      server->drop(client);
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean on_client(gint, GIOCondition, gpointer data) {
    auto [server, client] = *static_cast<std::pair<Server*, int>*>(data);
    auto it = server->clients.find(client);
    if (it == server->clients.end()) return G_SOURCE_REMOVE;
    Client& entry = it->second;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(client, chunk, sizeof chunk);
      if (n > 0) {
        entry.buffer.append(chunk, static_cast<std::size_t>(n));
        if (entry.buffer.size() > kHandoverLimit) {
          entry.watch = 0;
          server->drop(client);
          return G_SOURCE_REMOVE;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
      if (n < 0 && errno == EINTR) continue;
      break;  // end of the message, or an error
    }
    auto handover = decode_handover(entry.buffer);
    if (handover) {
      static constexpr char reply[] = "ok\n";
      (void)::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
    }
    entry.watch = 0;
    server->drop(client);
    if (handover && server->on_second) {
      try {
        server->on_second(std::move(*handover));
      } catch (...) {
      }
    }
    return G_SOURCE_REMOVE;
  }
};

Result<std::filesystem::path> instance_folder(std::string_view identifier,
                                              const std::filesystem::path& data_folder) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
      identifier == "..") {
    return fail(kInstanceFolder, "identifiant invalide");
  }
  // Only a runtime folder that is truly the user's own (a folder, not a link, mode 0700) is used:
  // anywhere else another user could create the path first.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime != nullptr && *runtime == '/' && ::lstat(runtime, &info) == 0 && S_ISDIR(info.st_mode) &&
      info.st_uid == getuid() && (info.st_mode & 0777) == 0700) {
    const auto base = std::filesystem::path(runtime) / std::string(identifier);
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(kInstanceFolder, system_error_text(errno));
    }
    if (::lstat(base.c_str(), &info) != 0) return fail(kInstanceFolder, system_error_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 077) != 0) {
      return fail(kInstanceFolder, "dossier partagé ou usurpé");
    }
    return base;
  }
  if (data_folder.empty()) return fail(kInstanceFolder, "dossier de données inconnu");
  if (auto ready = ensure_private_folder(data_folder); !ready) return fail(kInstanceFolder, ready.error().cause);
  return data_folder;
}

SocketSingleInstance::SocketSingleInstance(std::string identifier, std::filesystem::path data_folder)
    : identifier_(std::move(identifier)), data_folder_(std::move(data_folder)) {}

SocketSingleInstance::~SocketSingleInstance() {
  server_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<bool> SocketSingleInstance::acquire(const Handover& mine,
                                           std::function<void(Handover)> on_second_instance) {
  auto folder = instance_folder(identifier_, data_folder_);
  if (!folder) return fail(folder.error());
  auto place = SocketPlace::of(*folder);
  if (!place) return fail(place.error());

  // The lock lives in the data folder itself, so that it guards that folder whatever the
  // environment of each start (a runtime folder or none).
  if (data_folder_.empty()) return fail(kInstanceLock, "dossier de données inconnu");
  if (auto ready = ensure_private_folder(data_folder_); !ready) return fail(kInstanceLock, ready.error().cause);
  const auto lock_path = data_folder_ / kInstanceLockFile;
  const int lock = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lock < 0) return fail(kInstanceLock, system_error_text(errno));
  struct stat facts {};
  if (::fstat(lock, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != getuid()) {
    ::close(lock);
    return fail(kInstanceLock, "fichier de verrou usurpé");
  }
  if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
    lock_fd_ = lock;
    auto server = std::make_unique<Server>();
    server->on_second = std::move(on_second_instance);
    server->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (server->fd < 0) return fail(kInstanceLock, system_error_text(errno));
    place->clear();  // left by an instance that ended without cleaning up, or anything else
    if (::bind(server->fd, place->address(), place->size()) != 0 || ::listen(server->fd, 8) != 0) {
      return fail(kInstanceLock, system_error_text(errno));
    }
    server->watch = g_unix_fd_add(server->fd, G_IO_IN, Server::on_accept, server.get());
    server_ = std::move(server);
    return true;
  }
  const int lock_error = errno;
  ::close(lock);
  if (lock_error != EWOULDBLOCK) return fail(kInstanceLock, system_error_text(lock_error));

  // Another instance holds the lock: hand the arguments over.
  const std::string message = encode_handover(mine);
  if (message.empty() || message.size() > kHandoverLimit) return fail(kInstanceHandover, "message trop long");
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(kInstanceHandover, system_error_text(errno));
    bound_waits(fd, kClientTimeout);
    if (::connect(fd, place->address(), place->size()) == 0) {
      if (!peer_is_me(fd)) {
        ::close(fd);
        return fail(kInstanceHandover, "autre utilisateur");
      }
      // The running instance may close on us (too busy, or ending): that ends this start with a
      // sentence below instead of a signal.
      auto sent = send_all(fd, message);
      ::shutdown(fd, SHUT_WR);
      std::string reply;
      pollfd waiting{fd, POLLIN, 0};
      while (sent && reply.size() < 16 &&
             ::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(kClientTimeout).count())) > 0) {
        char chunk[16];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        reply.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fd);
      if (reply.starts_with("ok")) return false;
      if (!sent) return fail(kInstanceHandover, sent.error());
      return fail(kInstanceHandover);
    }
    const int connect_error = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(kInstanceHandover, system_error_text(connect_error));
    }
    // The first instance holds the lock but may not listen yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kadrel::platform::linux_desktop
