#include "guidance/commands.hpp"

#include "guidance/frame.hpp"
#include "guidance/overlay.hpp"
#include "guidance/texts.hpp"
#include "app/app.hpp"

namespace kadrel::guidance {

Reply guidance_snapshot(App& app) {
  std::optional<GuideFrame> copy;
  {
    auto frame = app.guidance.frame.lock();
    if (!frame) return fail(std::string(texts::kGuideUnavailable));
    if (frame->get()) copy = clone_guide_frame(*frame->get());
  }
  if (!copy) return Json(nullptr);
  if (!guide_frame_authorised(app, *copy)) {
    clear_guidance_overlay(app);
    return Json(nullptr);
  }
  return guide_frame_json(*copy);
}

}  // namespace kadrel::guidance
