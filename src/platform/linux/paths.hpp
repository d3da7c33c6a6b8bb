#pragma once
#include "platform/facilities.hpp"

namespace kadrel::platform::linux_desktop {

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when XDG_DATA_HOME is unset or
// not absolute.
class XdgPaths final : public Paths {
 public:
  Result<std::filesystem::path> app_data_dir(std::string_view identifier) override;
};

}  // namespace kadrel::platform::linux_desktop
