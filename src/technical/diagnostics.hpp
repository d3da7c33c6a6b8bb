#pragma once
// The diagnostics journal: the newest 100 events in memory and one JSON line per event in
// "kadrel-diagnostics.jsonl", rotated past 524,288 bytes. Recording never fails.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "app/diagnostics_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::technical {

inline constexpr std::size_t kJournalMemory = 100;
inline constexpr std::uintmax_t kJournalRotateAbove = 524'288;
inline constexpr const char* kJournalFile = "kadrel-diagnostics.jsonl";
inline constexpr const char* kJournalPreviousFile = "kadrel-diagnostics.previous.jsonl";
inline constexpr const char* kDiagnosticsUnavailable = "Diagnostic indisponible.";

Json diagnostic_event_json(const DiagnosticEvent& event);

// Records one event; never fails, and stays silent about every failure.
void record_diagnostic(App& app, std::string_view event, std::string_view outcome,
                       std::optional<std::uint16_t> status = std::nullopt);

// The in-memory events, oldest first.
Result<Json> kadrel_diagnostics(App& app);

}  // namespace kadrel::technical
