#pragma once
// The engine's part of the check of a guide frame before the overlay draws it.
#include "app/guidance_state.hpp"

namespace kadrel {
struct App;
}

namespace kadrel::engine {

// True when the computer's enrollment is listed by the signed-in account and the active agent
// session, with a fresh heartbeat and a recorded guidance consent, is the frame's session and
// holds the frame's grant.
bool guide_session_authorised(App& app, const guidance::GuideFrame& frame);

}  // namespace kadrel::engine
