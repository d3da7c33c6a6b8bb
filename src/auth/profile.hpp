#pragma once
// Profile refresh, sign-out and the desktop API relay.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::auth {

// The checks an AccountProfile must pass to be kept.
bool profile_is_complete(const Json& document);

// Asks the back end for the profile and records the outcome; answers the snapshot taken at
// the end, or "Connexion indisponible.", the client's sentence or the data folder's sentence.
Task<Result<AuthSnapshot>> refresh_profile(App& app);

// Forgets the account locally, then asks the back end to revoke the session; answers nothing
// or one warning. With `only_generation`, does nothing (and answers nothing) unless the
// account is still at that generation when the lock is taken.
struct SignOutOutcome {
  std::optional<std::string> warning;
  bool skipped = false;  // the generation had moved on
};
Task<SignOutOutcome> sign_out(App& app, std::optional<std::uint64_t> only_generation = std::nullopt);

// One request of the desktop API relay; a given cancellation ends its transfer.
Task<Result<Json>> call_backend_resource(App& app, std::string resource, std::optional<Json> body,
                                         std::shared_ptr<http::Cancellation> cancellation = nullptr);
// What the relay answers for a reply read whole (a status other than 401): a 2xx reply's value
// as it came, else the first 250 characters of its string member "error", else "Cette action
// n’a pas abouti.".
Result<Json> relay_outcome(long status, Json reply);

// The first `limit` Unicode scalar values of a UTF-8 text.
std::string cut_characters(std::string_view text, std::size_t limit);

}  // namespace kadrel::auth
