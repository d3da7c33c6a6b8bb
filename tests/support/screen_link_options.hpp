#pragma once
// The options of a screen link a test makes itself: its window titled `name`, of WM_CLASS
// `name` and `class_name`, with a withdrawal count and a newest serial of its own, ready for
// pictures of `expected` bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/screen_link.hpp"

namespace kadrel::testing {

inline platform::linux_desktop::ScreenLink::Options link_options(const std::string& display,
                                                                 const std::string& name,
                                                                 const std::string& class_name,
                                                                 const std::string& role,
                                                                 std::size_t expected) {
  platform::linux_desktop::ScreenLink::Options options;
  options.display = display;
  options.title = name;
  options.role = role;
  options.wm_class = name + '\0' + class_name + '\0';
  options.withdrawals = std::make_shared<std::atomic<std::uint64_t>>(0);
  options.latest = std::make_shared<std::atomic<std::uint64_t>>(0);
  options.expected = expected;
  return options;
}

}  // namespace kadrel::testing
