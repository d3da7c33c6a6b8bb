#pragma once
// The page files of this build, generated from web/dist at build time.
#include "platform/assets.hpp"

namespace kadrel::platform {

const AssetTable& embedded_assets();

}  // namespace kadrel::platform
