#include "app/command_call.hpp"

namespace kadrel {

bool OnceResponder::claim() {
  bool expected = false;
  return answered_.compare_exchange_strong(expected, true);
}

bool OnceResponder::resolve(std::string json_text) {
  if (!claim()) return false;
  if (inner_) inner_->resolve(std::move(json_text));
  return true;
}

bool OnceResponder::reject(const Json& value) {
  if (!claim()) return false;
  if (inner_) inner_->reject(value);
  return true;
}

void CapturingResponder::resolve(std::string json_text) {
  std::lock_guard<std::mutex> held(mutex_);
  resolved_ = std::move(json_text);
  ++answers_;
  changed_.notify_all();
}

void CapturingResponder::reject(const Json& value) {
  std::lock_guard<std::mutex> held(mutex_);
  rejected_ = value;
  ++answers_;
  changed_.notify_all();
}

std::optional<std::string> CapturingResponder::resolved() const {
  std::lock_guard<std::mutex> held(mutex_);
  return resolved_;
}

std::optional<Json> CapturingResponder::rejected() const {
  std::lock_guard<std::mutex> held(mutex_);
  return rejected_;
}

int CapturingResponder::answers() const {
  std::lock_guard<std::mutex> held(mutex_);
  return answers_;
}

bool CapturingResponder::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> held(mutex_);
  return changed_.wait_for(held, timeout, [this] { return answers_ > 0; });
}

std::string argument_error(std::string_view command, std::string_view argument,
                           std::string_view cause) {
  std::string text = "invalid args `";
  text.append(argument).append("` for command `").append(command).append("`: ").append(cause);
  return text;
}

}  // namespace kadrel
