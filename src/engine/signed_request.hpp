#pragma once
// The signed agent request: the device key checked against the enrollment, the signing text of
// method, path, timestamp, nonce and body hash, and the three signature headers.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "engine/identity.hpp"
#include "engine/models.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::engine {

// The device key, only when it is the one the enrollment registered; never creates a key.
Result<DeviceIdentity> load_enrolled_identity(App& app, std::string_view enrolled_public_key);

// "POST", the path, the timestamp, the nonce and the body hash joined by line feeds.
std::string signing_text(std::string_view method, std::string_view path, std::string_view timestamp,
                         std::string_view nonce, std::string_view body_hash);

// A fresh UUID v4 as 32 lower-case hexadecimal digits; a failing random source is an error.
using NonceSource = std::function<Result<std::string>()>;
Result<std::string> random_nonce();

// Everything that goes on the wire, ready to send.
struct SignedAgentRequest {
  std::string url;
  std::string path;
  std::string body;
  std::string timestamp;
  std::string nonce;
  std::string signature;  // standard padded base64, 88 characters
};

using BodyBuilder = std::function<Result<std::string>()>;

// Steps before the network: key, timestamp, nonce, body, hash, signature, origin.
Result<SignedAgentRequest> prepare_signed_agent_request(App& app, const EnrollmentState& enrollment,
                                                        std::string_view path, const BodyBuilder& body,
                                                        const NonceSource& nonce = random_nonce);

// How a reply came back.
enum class ReplyOutcome { Answered, NoReply, Refused, Unreadable };
struct AgentReply {
  ReplyOutcome outcome = ReplyOutcome::NoReply;
  long status = 0;
  std::string body;         // the whole body of a 2xx reply
  std::string description;  // the client's cause, or the status line of a refusal
};

// "403 Forbidden", or the digits and "<unknown status code>".
std::string status_line(long status);

// Prepares, signs and sends one request; a preparation failure is the Result's sentence.
Task<Result<AgentReply>> send_signed_agent_request(App& app, const EnrollmentState& enrollment,
                                                   std::string_view path, BodyBuilder body);

}  // namespace kadrel::engine
