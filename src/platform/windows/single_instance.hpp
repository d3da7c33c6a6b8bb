#pragma once
// One running instance per user and session: a named mutex in the session's namespace
// ("Local\<identifier>.instance") and a named pipe whose access list admits the current user's
// SID alone, remote clients refused. A second start writes its arguments and working folder as
// one message of at most 64 KiB and ends once the first instance answered "ok". The first
// instance serves one client at a time, each for at most 5 s; a second start waits longer than
// that for the pipe. The installer hand-over lets the mutex and the pipe go (HeldResource).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/facilities.hpp"
#include "platform/handover.hpp"
#include "platform/windows/held_resource.hpp"
#include "platform/windows/wide.hpp"

namespace kadrel::platform::windows_desktop {

using platform::kHandoverLimit;
using platform::decode_handover;
using platform::encode_handover;

inline constexpr const char* kInstanceLock = "Verrou d’instance indisponible";
inline constexpr const char* kInstanceHandover = "L’instance déjà lancée ne répond pas";

class PipeSingleInstance final : public SingleInstance, public HeldResource {
 public:
  // `deliver` takes each second start's callback to the thread that should run it; by default
  // the UI thread (ui_thread.hpp).
  explicit PipeSingleInstance(std::string identifier,
                              std::function<void(std::function<void()>)> deliver = nullptr);
  ~PipeSingleInstance() override;
  Result<bool> acquire(const Handover& mine, std::function<void(Handover)> on_second_instance) override;

  // The first instance closes its pipe and its mutex, so that another start is the first; and
  // becomes the first again, unless another instance holds them (a later call tries again).
  void release() override;
  void take_back() override;

  // The pipe's name for this identifier, user and session.
  Result<std::wstring> pipe_name() const;

  struct Server;

 private:
  // Takes the mutex and serves the pipe when no other instance holds them: true then.
  Result<bool> become_first(const std::wstring& name);

  std::string identifier_;
  std::function<void(std::function<void()>)> deliver_;
  std::function<void(Handover)> on_second_;
  OwnedHandle mutex_;
  std::unique_ptr<Server> server_;
  bool released_ = false;
};

}  // namespace kadrel::platform::windows_desktop
