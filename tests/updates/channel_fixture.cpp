#include "channel_fixture.hpp"

namespace kadrel::updates {
testing::TempDir* ChannelTest::keys_dir_ = nullptr;
testing::MinisignToolKey* ChannelTest::tool_ = nullptr;
}  // namespace kadrel::updates
