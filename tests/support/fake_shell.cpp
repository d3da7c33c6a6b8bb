#include "support/fake_shell.hpp"

#include <algorithm>

namespace kadrel::testing {

Status FakeShell::record(std::string call, std::string_view operation, std::string_view label) {
  std::lock_guard<std::mutex> held(mutex_);
  calls_.push_back(std::move(call));
  if (std::find(failing_.begin(), failing_.end(), operation) != failing_.end()) {
    return fail("fake shell refused " + std::string(operation));
  }
  if (operation != "create" && !mirror_.get(label)) return fail("no window " + std::string(label));
  return ok();
}

Status FakeShell::create_window(const platform::WindowDescription& description) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    calls_.push_back("create " + description.label);
    if (std::find(failing_.begin(), failing_.end(), "create") != failing_.end()) {
      return fail("fake shell refused create");
    }
    created_.push_back(description);
  }
  mirror_.set(description.label, {description.visible});
  return ok();
}

Status FakeShell::show(std::string_view label) {
  auto done = record("show " + std::string(label), "show", label);
  if (done) set_visible(label, true);
  return done;
}

void FakeShell::set_visible(std::string_view label, bool visible) {
  auto facts = mirror_.get(label);
  if (!facts) return;
  facts->visible = visible;
  mirror_.set(label, *facts);
}

void FakeShell::set_page_stopped(std::string_view label, bool stopped) {
  auto facts = mirror_.get(label);
  if (!facts) return;
  facts->page_stopped = stopped;
  mirror_.set(label, *facts);
}

void FakeShell::set_screen_unusable(std::string_view label, bool unusable) {
  auto facts = mirror_.get(label);
  if (!facts) return;
  facts->screen_unusable = unusable;
  mirror_.set(label, *facts);
}

Status FakeShell::hide(std::string_view label) {
  auto done = record("hide " + std::string(label), "hide", label);
  if (done) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      awaited_.erase(std::string(label));
    }
    set_visible(label, false);
  }
  return done;
}

Status FakeShell::focus(std::string_view label) {
  return record("focus " + std::string(label), "focus", label);
}

Status FakeShell::unminimize(std::string_view label) {
  return record("unminimize " + std::string(label), "unminimize", label);
}

Status FakeShell::destroy(std::string_view label) {
  auto done = record("destroy " + std::string(label), "destroy", label);
  if (done) mirror_.erase(label);
  return done;
}

Status FakeShell::set_position(std::string_view label, std::int32_t x, std::int32_t y) {
  return record("position " + std::string(label) + " " + std::to_string(x) + "," + std::to_string(y),
                "position", label);
}

Status FakeShell::set_size(std::string_view label, std::uint32_t width, std::uint32_t height) {
  return record("size " + std::string(label) + " " + std::to_string(width) + "x" + std::to_string(height),
                "size", label);
}

Status FakeShell::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return record("ignore-cursor " + std::string(label) + (ignore ? " on" : " off"), "ignore-cursor", label);
}

Status FakeShell::show_when_painted(std::string_view label, Json frame, std::chrono::milliseconds) {
  auto done = record("show-when-painted " + std::string(label) + " " + frame.dump(), "show-when-painted", label);
  if (done) {
    std::lock_guard<std::mutex> held(mutex_);
    awaited_.insert_or_assign(std::string(label), std::move(frame));
  }
  return done;
}

bool FakeShell::places_windows() const {
  std::lock_guard<std::mutex> held(mutex_);
  return places_windows_;
}

void FakeShell::set_places_windows(bool places) {
  std::lock_guard<std::mutex> held(mutex_);
  places_windows_ = places;
}

Json FakeShell::awaited_frame(std::string_view label) const {
  std::lock_guard<std::mutex> held(mutex_);
  auto it = awaited_.find(label);
  return it == awaited_.end() ? Json(nullptr) : it->second;
}

bool FakeShell::page_painted(std::string_view label) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    auto it = awaited_.find(label);
    if (it == awaited_.end()) return false;
    awaited_.erase(it);
    calls_.push_back("painted " + std::string(label));
  }
  auto facts = mirror_.get(label);
  if (!facts) return false;
  facts->visible = true;
  mirror_.set(label, *facts);
  return true;
}

void FakeShell::page_listen(std::string_view label, std::string_view event) {
  auto facts = mirror_.get(label);
  if (!facts) return;
  facts->listening.emplace_back(event);
  mirror_.set(label, *facts);
  std::function<void(std::string_view)> callback;
  {
    std::lock_guard<std::mutex> held(mutex_);
    for (const auto& description : created_) {
      if (description.label == label) callback = description.on_listen;
    }
  }
  if (callback) callback(event);
}

Result<std::vector<platform::Monitor>> FakeShell::monitors() {
  std::lock_guard<std::mutex> held(mutex_);
  if (std::find(failing_.begin(), failing_.end(), "monitors") != failing_.end()) {
    return fail("fake shell refused monitors");
  }
  return monitors_;
}

Status FakeShell::emit(std::string_view label, std::string_view event, const Json& payload) {
  auto done = record("emit " + std::string(label) + " " + std::string(event), "emit", label);
  if (done) {
    std::lock_guard<std::mutex> held(mutex_);
    events_.push_back({std::string(label), std::string(event), payload});
  }
  return done;
}

void FakeShell::exit(int code) {
  std::lock_guard<std::mutex> held(mutex_);
  calls_.push_back("exit " + std::to_string(code));
  exit_code_ = code;
}

std::vector<std::string> FakeShell::calls() const {
  std::lock_guard<std::mutex> held(mutex_);
  return calls_;
}

std::vector<FakeShell::Event> FakeShell::events() const {
  std::lock_guard<std::mutex> held(mutex_);
  return events_;
}

std::vector<platform::WindowDescription> FakeShell::created() const {
  std::lock_guard<std::mutex> held(mutex_);
  return created_;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard<std::mutex> held(mutex_);
  return exit_code_;
}

void FakeShell::set_monitors(std::vector<platform::Monitor> monitors) {
  std::lock_guard<std::mutex> held(mutex_);
  monitors_ = std::move(monitors);
}

void FakeShell::fail_on(std::string operation) {
  std::lock_guard<std::mutex> held(mutex_);
  failing_.push_back(std::move(operation));
}

}  // namespace kadrel::testing
