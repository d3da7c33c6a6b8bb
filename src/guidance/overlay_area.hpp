#pragma once
// Where the overlay page draws a frame's items, for a window of a given logical size: what a
// screen without compositing shows of the overlay, the desktop staying visible elsewhere.
#include <cstdint>
#include <vector>

#include "app/guidance_state.hpp"
#include "platform/shell.hpp"

namespace kadrel::guidance {

// The rectangles covering every stroke, arrowhead, message box and the guidance label the page
// draws for these items, with a small margin, clipped to the window. Tinted fills that let
// the screen show through (the halo's disc, the rectangle's inside, the pointer's glow) are
// left out, so what the technician points at stays visible.
std::vector<platform::PaintedRect> guide_painted_area(const std::vector<GuideItem>& items, std::int32_t width,
                                                      std::int32_t height);

}  // namespace kadrel::guidance
