#pragma once
// The remote runtime state seen from outside: the snapshot merged with the capture policy, its
// JSON, the session tests, the role test and the enrollment record reader.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "engine/models.hpp"
#include "app/engine_state.hpp"
#include "app/command_call.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::engine {

// A deep copy of the runtime record with capturePaused and locallyStopped from the policy.
Result<RuntimeFields> remote_runtime_snapshot(App& app);
// The seven keys in order, absent values as null.
Json runtime_snapshot_json(const RuntimeFields& snapshot);
Reply respond_runtime_snapshot(Result<RuntimeFields> snapshot);

// True while a session waits for consent, is authorised or active (and when the lock is poisoned).
bool remote_session_in_progress(App& app);
bool is_session_in_progress_status(std::string_view status);

// Unsigned decimal digits with one optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// A live, active, consented and unpaused agent session with a heartbeat at most 20 s old.
bool is_active_agent_session(const RuntimeFields& copy, std::uint64_t now_ms, std::string_view role,
                             const std::optional<std::string>& stopped_session_id, bool capture_paused);

// True when the file's metadata can be read.
bool file_present(const std::filesystem::path& path);

// True when the role is exactly "agent"; a poisoned lock gives false.
bool is_agent_role(App& app);

// The enrollment record: nothing when not enrolled, or the sentence of an unreadable, invalid
// or foreign record.
Result<std::optional<EnrollmentState>> load_enrollment(App& app);
// The origin must be the built-in back-end origin exactly.
Status check_enrollment_environment(App& app, std::string_view origin);
// Enrolled, and the signed-in account lists this device on that origin.
bool device_access_granted(App& app);

}  // namespace kadrel::engine
