#pragma once
// The setup step: runs once on the UI thread, after the nine states exist and the main window
// is created hidden. A returned sentence ends the start.
#include <iosfwd>

#include "base/result.hpp"

namespace kadrel {

struct App;

// `errors` receives the standard error lines of the step (std::cerr in the program).
Status setup_application(App& app, std::ostream& errors);

}  // namespace kadrel
