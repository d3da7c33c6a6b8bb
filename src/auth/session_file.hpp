#pragma once
// Reading the saved session back at start.
#include <optional>
#include <string>
#include <string_view>

#include "app/auth_state.hpp"
#include "base/result.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::auth {

// Exactly 43 bytes of A-Z, a-z, 0-9, "-" and "_".
bool is_session_token_shape(std::string_view text);
// The record as an object (unknown keys skipped, each key once) or an array of three.
Result<Credential> parse_credential(std::string_view text);
// Restores the session and answers the line's text when something must be reported.
std::optional<std::string> restore_saved_session_report(App& app);

}  // namespace kadrel::auth
