#include "platform/shell.hpp"

namespace kadrel::platform {

void WindowMirror::set(std::string_view label, Facts facts) {
  std::lock_guard<std::mutex> held(mutex_);
  windows_.insert_or_assign(std::string(label), facts);
}

void WindowMirror::erase(std::string_view label) {
  std::lock_guard<std::mutex> held(mutex_);
  auto it = windows_.find(label);
  if (it != windows_.end()) windows_.erase(it);
}

std::optional<WindowMirror::Facts> WindowMirror::get(std::string_view label) const {
  std::lock_guard<std::mutex> held(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kadrel::platform
