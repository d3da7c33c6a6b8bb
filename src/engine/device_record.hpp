#pragma once
// The device identity record: the local "device-id", the computer's name and system version,
// the role and the fixed capability list.
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::engine {

// The computer's name, else the host name, as the system gives them (valid UTF-8, not empty),
// else "Appareil inconnu"; never fails.
std::string device_name(App& app);

// The identifier of "device-id", created ("TR-" and 32 upper-case hexadecimal digits) when the
// file is missing or blank.
Result<std::string> local_device_id(App& app);

// The DeviceIdentityRecord reply of `get_device_identity`.
Result<Json> device_identity_record(App& app);

}  // namespace kadrel::engine
