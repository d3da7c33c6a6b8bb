#pragma once
// Enrollment with the agent back end: the one-time code signed with the device key, the reply's
// device identifier and the record "agent-enrollment.json".
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "engine/models.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::engine {

// "tuvik-agent-enroll:v1:" + token + ":" + public key text.
std::string enrollment_text(std::string_view token, std::string_view public_key);
// 64 characters of 0-9, A-F, a-f.
bool is_enrollment_token(std::string_view token);

// The enrollment flow. Serialised with the device key's creation: a second enrollment waits
// for the first and then finds the record.
Task<Result<EnrollmentState>> enroll_with_token(App& app, std::string server_base, std::string token,
                                                std::optional<std::string> name);

// Writes the record through a temporary sibling and a rename.
Status save_enrollment(App& app, const EnrollmentState& state);

}  // namespace kadrel::engine
