#pragma once
// The program's RGBA images as GDK pixbufs (window icons, the tray icon).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/facilities.hpp"

namespace kadrel::platform::linux_desktop {

// A new pixbuf holding a copy of the pixels (unref it), or null when the image is empty or its
// pixel count does not match its size.
GdkPixbuf* pixbuf_of(const RgbaImage& image);

}  // namespace kadrel::platform::linux_desktop
