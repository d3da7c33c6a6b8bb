#pragma once
// Reading the saved session back at start.
#include <cstdint>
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
// Whether a session read back may be restored: a token of the right shape (else false, the file
// goes), then the configured origin (its failure is reported), byte for byte, then a time
// strictly before the expiry.
Result<bool> saved_session_usable(const Credential& credential, const Result<std::string>& configured,
                                  std::uint64_t now_seconds);
// Restores the session and answers the line's text when something must be reported.
std::optional<std::string> restore_saved_session_report(App& app);

}  // namespace kadrel::auth
