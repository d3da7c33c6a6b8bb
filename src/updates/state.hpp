#pragma once
// updates::State: the update status, the prepared update and the busy flag shared by the check
// and the install, with the small operations every writer and reader goes through.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/updates_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::updates {

// The shared update state of the application.
State& update_state(App& app);

// A copy of the public fields, or "Mises à jour indisponibles." when the lock is poisoned.
Result<UpdateSnapshot> update_snapshot(App& app);

// {"status":…,"version":…,"lastCheckAtMs":…,"error":…}, compact, absent values as null.
std::string write_update_snapshot_json(const UpdateSnapshot& snapshot);
Json update_snapshot_json(const UpdateSnapshot& snapshot);

// Replaces the status and the error together (none clears the error); a poisoned lock does
// nothing.
void set_update_status(App& app, std::string_view status, std::optional<std::string_view> error);

// Takes the busy flag; false when a check or an installation already holds it.
bool try_take_update_busy(App& app);
void release_update_busy(App& app);

}  // namespace kadrel::updates
