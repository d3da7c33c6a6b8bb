#pragma once
// One running instance per data folder: a lock file in the data folder itself and a local socket
// in a folder only the user can create ($XDG_RUNTIME_DIR/<identifier> when the runtime folder is
// the user's own with mode 0700, else the data folder). A second start sends its arguments and
// working folder over the socket and is told to end. Both sides check that the peer runs as the
// same user; a message is at most 64 KiB. The socket is reached through its open folder when its
// path is longer than a socket address holds.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/facilities.hpp"
#include "platform/handover.hpp"

namespace kadrel::platform::linux_desktop {

using platform::kHandoverLimit;
using platform::decode_handover;
using platform::encode_handover;

inline constexpr const char* kInstanceFolder = "Dossier d’instance inutilisable";
inline constexpr const char* kInstanceLock = "Verrou d’instance indisponible";
inline constexpr const char* kInstanceHandover = "L’instance déjà lancée ne répond pas";
inline constexpr const char* kInstanceLockFile = "instance.lock";
inline constexpr const char* kInstanceSocketFile = "instance.sock";

// The per-user folder of the socket: <runtime>/<identifier>, created mode 0700 and checked (a
// directory, not a link, owned by the user with no access for others), when $XDG_RUNTIME_DIR is
// a real folder of the user with mode 0700; otherwise the data folder, made private. Never a
// folder that others can write.
Result<std::filesystem::path> instance_folder(std::string_view identifier,
                                              const std::filesystem::path& data_folder);


class SocketSingleInstance final : public SingleInstance {
 public:
  SocketSingleInstance(std::string identifier, std::filesystem::path data_folder);
  ~SocketSingleInstance() override;
  // The first instance serves the socket on the default GLib main context: second starts are
  // delivered on the thread that runs the loop.
  Result<bool> acquire(const Handover& mine, std::function<void(Handover)> on_second_instance) override;

  struct Server;

 private:
  std::string identifier_;
  std::filesystem::path data_folder_;
  int lock_fd_ = -1;
  std::unique_ptr<Server> server_;
};

}  // namespace kadrel::platform::linux_desktop
