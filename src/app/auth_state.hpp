#pragma once
// AuthState: the session, the last profile and the flags behind the account snapshot, with the
// generation counter every account operation compares before writing back.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/json.hpp"

namespace kadrel::auth {

// The session as kept in "kadrel-session.dpapi".
struct Credential {
  std::string token;
  std::string origin;
  std::uint64_t expires = 0;  // Unix seconds
};

// What the account side needs of the enrollment record ("agent-enrollment.json").
struct DeviceEnrollment {
  std::string deviceId;
  std::string serverBase;
};

// Ends a pending sign-in's wait for its redirect (auth/loopback.hpp).
class RedirectCancel;

struct AccountFields {
  std::optional<std::string> error;
  std::optional<Json> profile;  // the AccountProfile, kept whole
  bool signedIn = false;
  bool connected = false;
  bool pending = false;
  std::optional<Credential> session;
  std::uint64_t generation = 0;
  // Cancel of the pending sign-in; its waiter reads it without the lock.
  std::shared_ptr<RedirectCancel> cancel;
  std::uint64_t profileFetchedAt = 0;
};

struct AuthState {
  Guarded<AccountFields> account;
  // The journal has said once in this run that a login window could not follow redirects.
  std::atomic<bool> unguardedRecorded{false};
};

}  // namespace kadrel::auth
