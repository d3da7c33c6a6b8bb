#include "platform/windows/program_icon.hpp"

#include <utility>
#include <vector>

namespace kadrel::platform::windows_desktop {
namespace {

// Releases what GetIconInfo and LoadImageW handed out.
struct IconParts {
  HICON icon = nullptr;
  ICONINFO info{};
  IconParts() = default;
  IconParts(const IconParts&) = delete;
  IconParts& operator=(const IconParts&) = delete;
  ~IconParts() {
    if (info.hbmColor != nullptr) ::DeleteObject(info.hbmColor);
    if (info.hbmMask != nullptr) ::DeleteObject(info.hbmMask);
    if (icon != nullptr) ::DestroyIcon(icon);
  }
};

// The bitmap as 32-bit pixels, top row first, blue-green-red-alpha; nothing unless every row is
// read.
std::optional<std::vector<std::uint8_t>> read_pixels(HBITMAP bitmap, int width, int height) {
  BITMAPINFO wanted{};
  wanted.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  wanted.bmiHeader.biWidth = width;
  wanted.bmiHeader.biHeight = -height;
  wanted.bmiHeader.biPlanes = 1;
  wanted.bmiHeader.biBitCount = 32;
  wanted.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  HDC screen = ::GetDC(nullptr);
  if (screen == nullptr) return std::nullopt;
  const int rows = ::GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), pixels.data(), &wanted, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, screen);
  if (rows != height) return std::nullopt;
  return pixels;
}

}  // namespace

std::optional<RgbaImage> load_program_icon(HMODULE module) {
  int width = ::GetSystemMetrics(SM_CXICON);
  int height = ::GetSystemMetrics(SM_CYICON);
  if (width < 1) width = 32;
  if (height < 1) height = 32;
  if (module == nullptr) module = ::GetModuleHandleW(nullptr);

  IconParts parts;
  parts.icon = static_cast<HICON>(
      ::LoadImageW(module, MAKEINTRESOURCEW(kProgramIconGroup), IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
  if (parts.icon == nullptr || !::GetIconInfo(parts.icon, &parts.info)) return std::nullopt;
  if (parts.info.hbmColor == nullptr) return std::nullopt;  // monochrome

  auto colour = read_pixels(parts.info.hbmColor, width, height);
  if (!colour) return std::nullopt;
  bool any_alpha = false;
  for (std::size_t i = 3; i < colour->size() && !any_alpha; i += 4) any_alpha = (*colour)[i] != 0;
  if (!any_alpha) {
    // No alpha in the colour bitmap: the mask says what is transparent.
    if (parts.info.hbmMask == nullptr) return std::nullopt;
    auto mask = read_pixels(parts.info.hbmMask, width, height);
    if (!mask) return std::nullopt;
    for (std::size_t i = 0; i < colour->size(); i += 4) (*colour)[i + 3] = (*mask)[i] == 0 ? 255 : 0;
  }
  for (std::size_t i = 0; i < colour->size(); i += 4) std::swap((*colour)[i], (*colour)[i + 2]);

  RgbaImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.pixels = std::move(*colour);
  return image;
}

}  // namespace kadrel::platform::windows_desktop
