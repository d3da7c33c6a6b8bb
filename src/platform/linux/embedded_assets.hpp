#pragma once
// The page files of this build, generated from web/dist at build time.
#include "platform/linux/assets.hpp"

namespace kadrel::platform::linux_desktop {

const AssetTable& embedded_assets();

}  // namespace kadrel::platform::linux_desktop
