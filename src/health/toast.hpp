#pragma once
// Toasts of posted notices, opening a notice, and navigation of the main window to a section.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::health {

// Shows the toast of a notice just posted (the centre lock is already released) and keeps the
// outcome in `notificationError`.
void raise_toast(App& app, const std::string& id, const std::string& title, const std::string& message);
void on_toast_activated(App& app, const std::string& id);
// Marks a visible notice read, saves the centre and navigates to its section.
Status open_notice(App& app, std::string_view id);
Status navigate_to_section(App& app, std::string_view section);

}  // namespace kadrel::health
