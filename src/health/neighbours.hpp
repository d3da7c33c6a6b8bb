#pragma once
// What this folder reads of the account and of the assistance engine, in one place.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

// The text at user.id of the signed-in account's profile; none when signed out, when the
// account lock is poisoned or when the profile holds no such text.
std::optional<std::string> current_account_user_id(App& app);
// The account snapshot's `connected` flag (false on a poisoned lock).
bool account_connected(App& app);
// One request of the desktop API relay; a given cancellation ends its transfer.
Task<Result<Json>> backend_resource(App& app, std::string resource, std::optional<Json> body,
                                    std::shared_ptr<http::Cancellation> cancellation = nullptr);

// True when the capture policy's role is exactly "agent" (false on a poisoned lock).
bool is_agent_role(App& app);
// True while the current session waits for consent, is authorised or active, and on a
// poisoned lock.
bool remote_session_in_progress(App& app);

struct Enrollment {
  std::string deviceId;
  std::string serverBase;
  std::string publicKey;
};
// The stored enrollment, none when the device is not enrolled, or the reader's sentence.
Result<std::optional<Enrollment>> read_enrollment(App& app);

}  // namespace kadrel::health
