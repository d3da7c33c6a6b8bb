#pragma once
// One page command as the bridge delivers it, and the responder that answers it exactly once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/text.hpp"

namespace kadrel {

// A body's answer: a JSON value (null for nothing), or one French sentence.
using Reply = Result<Json>;

class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_text) = 0;
  virtual void reject(const Json& value) = 0;
};

// Passes only the first answer on; later ones are dropped.
class OnceResponder {
 public:
  explicit OnceResponder(std::shared_ptr<Responder> inner) : inner_(std::move(inner)) {}
  bool resolve(std::string json_text);
  bool reject(const Json& value);
  bool answered() const { return answered_.load(); }

 private:
  bool claim();
  std::shared_ptr<Responder> inner_;
  std::atomic<bool> answered_{false};
};

struct CommandCall {
  std::string name;
  // The argument object, or the raw byte body the bridge may carry instead.
  std::variant<Json, Bytes> payload = Json::object();
  std::string window;  // label of the calling window, known from where the message came
  std::shared_ptr<OnceResponder> responder;
};

// A responder that keeps what it was given, for tests and in-process callers.
class CapturingResponder final : public Responder {
 public:
  void resolve(std::string json_text) override;
  void reject(const Json& value) override;
  std::optional<std::string> resolved() const;
  std::optional<Json> rejected() const;
  int answers() const;
  // Blocks until an answer arrives or the timeout passes.
  bool wait(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> resolved_;
  std::optional<Json> rejected_;
  int answers_ = 0;
};

// The argument error of the bridge: names the argument and the command, ends with the cause.
std::string argument_error(std::string_view command, std::string_view argument, std::string_view cause);

}  // namespace kadrel
