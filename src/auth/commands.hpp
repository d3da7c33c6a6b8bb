#pragma once
// Page commands of the account side.
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "app/command_call.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::auth {

Reply kadrel_auth_snapshot(App& app);
Task<Reply> kadrel_api(App& app, std::string resource, std::optional<Json> body);
Task<Reply> kadrel_associate(App& app, std::string equipment_id);
Task<Reply> kadrel_begin_login(App& app);
Task<Reply> kadrel_logout(App& app);
Task<Reply> kadrel_refresh(App& app);

}  // namespace kadrel::auth
