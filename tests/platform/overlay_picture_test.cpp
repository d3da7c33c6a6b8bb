// The picture an unmanaged window shows on a screen without compositing: pixels kept whole in
// their own colour or left out, and the shape that covers exactly the kept ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/overlay_window.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

// Premultiplied ARGB32 as cairo stores it: the colour already scaled by alpha.
std::uint32_t premultiplied(std::uint32_t alpha, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  auto scaled = [alpha](std::uint32_t c) { return (c * alpha + 127) / 255; };
  return (alpha << 24) | (scaled(r) << 16) | (scaled(g) << 8) | scaled(b);
}

// A picture drawn from rows of characters: '.' nothing, '#' opaque, '+' alpha 128, '-' alpha 127.
std::vector<std::uint32_t> drawn(const std::vector<std::string>& rows, int stride_pixels) {
  std::vector<std::uint32_t> pixels(rows.size() * static_cast<std::size_t>(stride_pixels), 0xDEADBEEF);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      std::uint32_t& p = pixels[y * static_cast<std::size_t>(stride_pixels) + x];
      switch (rows[y][x]) {
        case '#': p = premultiplied(255, 200, 40, 30); break;
        case '+': p = premultiplied(128, 200, 40, 30); break;
        case '-': p = premultiplied(127, 200, 40, 30); break;
        default: p = 0; break;
      }
    }
  }
  return pixels;
}

struct Case {
  const char* what;
  std::vector<std::string> rows;
  std::vector<PaintedRect> shape;
};

TEST(OpaquePicture, KeepsHalfOpaquePixelsWholeInTheirOwnColourAndShapesToThemInBands) {
  const std::vector<Case> cases = {
      {"nothing painted", {"....", "...."}, {}},
      {"one block", {"....", ".##.", ".##.", "...."}, {{1, 1, 2, 2}}},
      {"half opaque is kept, less is left out", {"+-.+"}, {{0, 0, 1, 1}, {3, 0, 1, 1}}},
      {"rows with other spans start a band",
       {"##..", "##..", "#..#", "####"},
       {{0, 0, 2, 2}, {0, 2, 1, 1}, {3, 2, 1, 1}, {0, 3, 4, 1}}},
      {"spans to the right edge", {"..##", "..##"}, {{2, 0, 2, 2}}},
  };
  for (const Case& c : cases) {
    const int width = static_cast<int>(c.rows.front().size());
    const int height = static_cast<int>(c.rows.size());
    const int stride_pixels = width + 3;  // rows padded, as cairo may pad them
    const auto pixels = drawn(c.rows, stride_pixels);
    const OpaquePicture picture =
        opaque_picture(reinterpret_cast<const unsigned char*>(pixels.data()), width, height, stride_pixels * 4);
    EXPECT_EQ(picture.shape, c.shape) << c.what;
    ASSERT_EQ(picture.pixels.size(), static_cast<std::size_t>(width * height)) << c.what;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const char mark = c.rows[y][x];
        const std::uint32_t kept = picture.pixels[static_cast<std::size_t>(y * width + x)];
        if (mark == '#') {
          EXPECT_EQ(kept, 0xFFC8281Eu) << c.what << " at " << x << "," << y;
        } else if (mark == '+') {
          // Premultiplying by half loses the lowest bit: within one of the colour, not darkened.
          EXPECT_EQ(kept >> 24, 0xFFu) << c.what;
          for (int shift : {16, 8, 0}) {
            const int got = static_cast<int>((kept >> shift) & 0xFF);
            const int want = static_cast<int>((0xC8281Eu >> shift) & 0xFF);
            EXPECT_LE(std::abs(got - want), 1) << c.what << " at " << x << "," << y << ", channel " << shift;
          }
        } else {
          EXPECT_EQ(kept, 0u) << c.what << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(OpaquePicture, RefusesWhatIsNotAPicture) {
  const std::uint32_t pixel = 0xFF000000;
  EXPECT_TRUE(opaque_picture(nullptr, 1, 1, 4).shape.empty());
  EXPECT_TRUE(opaque_picture(reinterpret_cast<const unsigned char*>(&pixel), 0, 1, 4).pixels.empty());
  EXPECT_TRUE(opaque_picture(reinterpret_cast<const unsigned char*>(&pixel), 2, 1, 4).pixels.empty()) << "short rows";
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
