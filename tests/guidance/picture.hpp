#pragma once
// A picture of the whole screen as the watched tests hold it, a rectangle on it, and a picture
// written out for a person to look at. Header-only, without a display.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kadrel::guidance::scene {

struct XRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The whole screen, 0xRRGGBB per pixel.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  bool operator==(const Picture&) const = default;
};

inline void write_ppm(const Picture& picture, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  out << "P6\n" << picture.width << ' ' << picture.height << "\n255\n";
  for (std::uint32_t pixel : picture.pixels) {
    const char rgb[3] = {static_cast<char>((pixel >> 16) & 0xFF), static_cast<char>((pixel >> 8) & 0xFF),
                         static_cast<char>(pixel & 0xFF)};
    out.write(rgb, 3);
  }
}

// Two 0xRRGGBB pixels within `by` of each other in each channel.
inline bool near(std::uint32_t a, std::uint32_t b, int by) {
  for (int shift : {16, 8, 0}) {
    const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
    if (d < -by || d > by) return false;
  }
  return true;
}

}  // namespace kadrel::guidance::scene
