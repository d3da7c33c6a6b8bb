#pragma once
// A shell that records what the program asks of it. Windows exist in its mirror only.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace kadrel::testing {

class FakeShell final : public platform::Shell {
 public:
  struct Event {
    std::string label;
    std::string event;
    Json payload;
  };

  Status create_window(const platform::WindowDescription& description) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status destroy(std::string_view label) override;
  Status set_position(std::string_view label, std::int32_t x, std::int32_t y) override;
  Status set_size(std::string_view label, std::uint32_t width, std::uint32_t height) override;
  Status set_ignore_cursor_events(std::string_view label, bool ignore) override;
  Status show_when_painted(std::string_view label, Json frame, std::chrono::milliseconds valid_for) override;
  bool places_windows() const override;
  Result<std::vector<platform::Monitor>> monitors() override;
  Status emit(std::string_view label, std::string_view event, const Json& payload) override;
  void exit(int code) override;

  // What happened, in order ("show main", "hide main", "emit main kadrel:navigate", ...).
  std::vector<std::string> calls() const;
  std::vector<Event> events() const;
  std::vector<platform::WindowDescription> created() const;
  std::optional<int> exit_code() const;
  // The frame that window waits for its page's paint of; null when none.
  Json awaited_frame(std::string_view label) const;
  // The page of that window reports its paint of the awaited frame: the window comes on screen.
  bool page_painted(std::string_view label);
  // The page of that window starts listening to an event (the window's on_listen runs).
  void page_listen(std::string_view label, std::string_view event);
  // A desktop where windows cannot be placed (a Wayland display).
  void set_places_windows(bool places);
  // The window's page ended again and again and is not loaded again (the mirror says so).
  void set_page_stopped(std::string_view label, bool stopped);
  // The screen can show none of the window's pictures (as a shell finds once its window is made).
  void set_screen_unusable(std::string_view label, bool unusable);

  void set_monitors(std::vector<platform::Monitor> monitors);
  // Makes every later call of that kind fail ("show", "hide", "create", ...).
  void fail_on(std::string operation);

 private:
  Status record(std::string call, std::string_view operation, std::string_view label);
  void set_visible(std::string_view label, bool visible);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Event> events_;
  std::vector<platform::WindowDescription> created_;
  std::vector<platform::Monitor> monitors_;
  std::map<std::string, Json, std::less<>> awaited_;
  bool places_windows_ = true;
  std::vector<std::string> failing_;
  std::optional<int> exit_code_;
};

}  // namespace kadrel::testing
