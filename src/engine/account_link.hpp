#pragma once
// What the engine asks of the account side: the origin rule and whether the signed-in account
// lists this device.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::engine {

// The origin as the account side validates it (no trailing slash), or its sentence.
Result<std::string> validated_origin(std::string_view origin);
// The built-in back-end origin of this build, validated.
Result<std::string> built_in_origin(App& app);
bool account_lists_device(App& app, std::string_view device_id, std::string_view server_base);

}  // namespace kadrel::engine
