#include "engine/account_link.hpp"

#include "auth/account.hpp"
#include "auth/backend.hpp"
#include "app/app.hpp"

namespace kadrel::engine {

Result<std::string> validated_origin(std::string_view origin) { return auth::validate_origin(origin); }

Result<std::string> built_in_origin(App& app) { return auth::configured_origin(app); }

bool account_lists_device(App& app, std::string_view device_id, std::string_view server_base) {
  return auth::is_device_associated(app, device_id, server_base);
}

}  // namespace kadrel::engine
