#pragma once
// The agent back end on the wire: the signed POST and the enrollment POST.
#include <string>

#include "base/http.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "engine/signed_request.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::engine {

// The reason phrase of a status code, or nullptr for a code that has none.
const char* reason_phrase(long status);

// A fresh client for one request, trusting the test CA when the configuration names one.
Result<http::Client> agent_client(App& app);

// Sends the signed request with its four headers in order, following no redirect off its
// origin and reading at most 1,048,576 bytes of reply; the Result fails only when no client
// could be built.
Task<Result<AgentReply>> post_signed(App& app, const SignedAgentRequest& request);

}  // namespace kadrel::engine
