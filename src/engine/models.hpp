#pragma once
// The agent back end's records: replies read strictly (object or array form, unknown keys
// skipped, a duplicate, missing or mistyped field rejecting the whole reply) and request bodies
// written as compact JSON in their fixed key orders.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "app/engine_state.hpp"

namespace kadrel::engine {

struct HeartbeatResponse {
  bool ok = false;
  bool transportEnabled = false;
  std::optional<AgentRemoteSession> session;
};

struct StartSessionResponse {
  std::string sessionId;
  std::string status;
  std::string startedAt;
  bool transportEnabled = false;
};

// {deviceId, serverBase, publicKey}: the content of "agent-enrollment.json".
struct EnrollmentState {
  std::string deviceId;
  std::string serverBase;
  std::string publicKey;
  bool operator==(const EnrollmentState&) const = default;
};

Result<AgentRemoteSession> read_remote_session(const Json& value);
Result<HeartbeatResponse> read_heartbeat_response(std::string_view body);
Result<StartSessionResponse> read_start_session_response(std::string_view body);
// The reply of the enrollment: only its device identifier.
Result<std::string> read_enrollment_response(std::string_view body);
Result<EnrollmentState> read_enrollment_state(std::string_view text);

// {"deviceId":...} followed by "stoppedSessionId" only when a session was stopped locally.
Result<std::string> write_heartbeat_request(std::string_view device_id,
                                            const std::optional<std::string>& stopped_session_id);
Result<std::string> write_start_session_request(std::string_view device_id, std::string_view session_id);

// All twelve keys, absent values as null.
Json remote_session_json(const AgentRemoteSession& session);
// The file's indented text: one key per line, two spaces, no line end after the brace.
Result<std::string> enrollment_file_text(const EnrollmentState& state);
// The compact object {deviceId, serverBase, publicKey}.
Json enrollment_json(const EnrollmentState& state);

}  // namespace kadrel::engine
