// The picture an unmanaged window shows: on a screen without compositing, pixels kept whole in
// their own colour or left out; with a compositor, every painted pixel with its alpha; and the
// shape that covers exactly the kept ones, with the box that bounds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linux/overlay_picture.hpp"

namespace kadrel::platform::linux_desktop {
namespace {

// Premultiplied ARGB32 as cairo stores it: the colour already scaled by alpha.
std::uint32_t premultiplied(std::uint32_t alpha, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  auto scaled = [alpha](std::uint32_t c) { return (c * alpha + 127) / 255; };
  return (alpha << 24) | (scaled(r) << 16) | (scaled(g) << 8) | scaled(b);
}

// A picture drawn from rows of characters: '.' nothing, '#' opaque, '+' alpha 128, '-' alpha 127,
// ',' alpha 1.
std::vector<std::uint32_t> drawn(const std::vector<std::string>& rows, int stride_pixels) {
  std::vector<std::uint32_t> pixels(rows.size() * static_cast<std::size_t>(stride_pixels), 0xDEADBEEF);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    for (std::size_t x = 0; x < rows[y].size(); ++x) {
      std::uint32_t& p = pixels[y * static_cast<std::size_t>(stride_pixels) + x];
      switch (rows[y][x]) {
        case '#': p = premultiplied(255, 200, 40, 30); break;
        case '+': p = premultiplied(128, 200, 40, 30); break;
        case '-': p = premultiplied(127, 200, 40, 30); break;
        case ',': p = premultiplied(1, 200, 40, 30); break;
        default: p = 0; break;
      }
    }
  }
  return pixels;
}

struct Case {
  const char* what;
  std::vector<std::string> rows;
  std::vector<PaintedRect> opaque;      // the shape without a compositor
  std::vector<PaintedRect> composited;  // with one
};

// The screen's pixels of the whole picture, through its box.
std::vector<std::uint32_t> whole(const std::vector<std::uint32_t>& pixels, int width, int height, int stride_pixels,
                                 const PictureShape& shape, std::uint32_t min_alpha) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(width * height), 0);
  if (shape.box.empty()) return out;
  std::vector<std::uint32_t> box(static_cast<std::size_t>(shape.box.width * shape.box.height), 0xDEADBEEF);
  screen_pixels(reinterpret_cast<const unsigned char*>(pixels.data()), stride_pixels * 4, shape.box, min_alpha, box.data());
  for (int y = 0; y < shape.box.height; ++y) {
    for (int x = 0; x < shape.box.width; ++x) {
      out[static_cast<std::size_t>((shape.box.y + y) * width + shape.box.x + x)] =
          box[static_cast<std::size_t>(y * shape.box.width + x)];
    }
  }
  return out;
}

TEST(PicturePixels, KeepHalfOpaquePixelsWholeWithoutACompositorAndEveryPaintedOneWithItsAlphaWithOne) {
  const std::vector<Case> cases = {
      {"nothing painted", {"....", "...."}, {}, {}},
      {"one block", {"....", ".##.", ".##.", "...."}, {{1, 1, 2, 2}}, {{1, 1, 2, 2}}},
      {"half opaque is kept, less only with a compositor", {"+-.+"}, {{0, 0, 1, 1}, {3, 0, 1, 1}}, {{0, 0, 2, 1}, {3, 0, 1, 1}}},
      {"the faintest pixel only with a compositor", {"..,."}, {}, {{2, 0, 1, 1}}},
      {"rows with other spans start a band",
       {"##..", "##..", "#..#", "####"},
       {{0, 0, 2, 2}, {0, 2, 1, 1}, {3, 2, 1, 1}, {0, 3, 4, 1}},
       {{0, 0, 2, 2}, {0, 2, 1, 1}, {3, 2, 1, 1}, {0, 3, 4, 1}}},
      {"spans to the right edge", {"..##", "..##"}, {{2, 0, 2, 2}}, {{2, 0, 2, 2}}},
  };
  for (const Case& c : cases) {
    const int width = static_cast<int>(c.rows.front().size());
    const int height = static_cast<int>(c.rows.size());
    const int stride_pixels = width + 3;  // rows padded, as cairo may pad them
    const auto pixels = drawn(c.rows, stride_pixels);
    const auto* data = reinterpret_cast<const unsigned char*>(pixels.data());
    for (const std::uint32_t min_alpha : {kOpaqueOnly, kComposited}) {
      const bool composited = min_alpha == kComposited;
      const std::string what = std::string(c.what) + (composited ? " (composited)" : " (opaque)");
      const PictureShape shape = picture_shape(data, width, height, stride_pixels * 4, min_alpha);
      EXPECT_EQ(shape.bands, composited ? c.composited : c.opaque) << what;
      // The box bounds the bands exactly.
      PaintedRect bounds;
      if (!shape.bands.empty()) {
        int left = width, top = height, right = 0, bottom = 0;
        for (const auto& band : shape.bands) {
          left = std::min(left, band.x);
          top = std::min(top, band.y);
          right = std::max(right, band.x + band.width);
          bottom = std::max(bottom, band.y + band.height);
        }
        bounds = {left, top, right - left, bottom - top};
      }
      EXPECT_EQ(shape.box, bounds) << what;
      // Found a few rows at a time (a band may run across the pieces): the same shape.
      for (int piece = 1; piece < height; ++piece) {
        ShapeBuilder builder(width, min_alpha);
        for (int top = 0; top < height; top += piece) {
          builder.add(data + static_cast<std::ptrdiff_t>(top) * stride_pixels * 4, std::min(piece, height - top),
                      stride_pixels * 4);
        }
        const PictureShape pieces = builder.finish();
        EXPECT_EQ(pieces.bands, shape.bands) << what << ", " << piece << " rows at a time";
        EXPECT_EQ(pieces.box, shape.box) << what << ", " << piece << " rows at a time";
      }
      const auto screen = whole(pixels, width, height, stride_pixels, shape, min_alpha);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const char mark = c.rows[y][x];
          const std::uint32_t source = pixels[static_cast<std::size_t>(y * stride_pixels + x)];
          const std::uint32_t kept = screen[static_cast<std::size_t>(y * width + x)];
          if (composited) {
            EXPECT_EQ(kept, source) << what << " at " << x << "," << y << ": premultiplied as it is";
          } else if (mark == '#') {
            EXPECT_EQ(kept, 0xFFC8281Eu) << what << " at " << x << "," << y;
          } else if (mark == '+') {
            // Premultiplying by half loses the lowest bit: within one of the colour, not darkened.
            EXPECT_EQ(kept >> 24, 0xFFu) << what;
            for (int shift : {16, 8, 0}) {
              const int got = static_cast<int>((kept >> shift) & 0xFF);
              const int want = static_cast<int>((0xC8281Eu >> shift) & 0xFF);
              EXPECT_LE(std::abs(got - want), 1) << what << " at " << x << "," << y << ", channel " << shift;
            }
          } else {
            EXPECT_EQ(kept, 0u) << what << " at " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(PicturePixels, RefuseWhatIsNotAPicture) {
  const std::uint32_t pixel = 0xFF000000;
  const auto* data = reinterpret_cast<const unsigned char*>(&pixel);
  EXPECT_TRUE(picture_shape(nullptr, 1, 1, 4, kOpaqueOnly).bands.empty());
  EXPECT_TRUE(picture_shape(data, 0, 1, 4, kOpaqueOnly).box.empty());
  EXPECT_TRUE(picture_shape(data, 2, 1, 4, kOpaqueOnly).bands.empty()) << "short rows";
  EXPECT_EQ(picture_shape(data, 1, 1, 4, kOpaqueOnly).box, (PaintedRect{0, 0, 1, 1}));
}

// A shape's bitmap as each X server lays its bitmaps out: the pixel at x of a row is bit
// (x mod unit) of its unit counted from the least significant bit where the server's bit order is
// LSBFirst, from the most significant elsewhere; a unit's bytes in the server's byte order; rows
// padded to whole pads.
TEST(ShapeBitmap, LaysTheShapeOutInTheServersUnitsPaddingAndOrders) {
  // 37 pixels wide, over two units of 32 and a few of 8; the box starts away from the picture's
  // corner, the bitmap at the box's.
  const std::vector<std::string> rows = {
      "..........................................",
      "...#.....................................#",
      "....##..................######...........#",
      "...#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#.#",
  };
  const int width = static_cast<int>(rows[0].size());
  const auto pixels = drawn(rows, width);
  const PictureShape shape =
      picture_shape(reinterpret_cast<const unsigned char*>(pixels.data()), width, 4, width * 4, kOpaqueOnly);
  ASSERT_EQ(shape.box, (PaintedRect{3, 1, 39, 3}));

  struct Layout {
    BitmapLayout layout;
    std::size_t stride;
  };
  const std::vector<Layout> layouts = {
      {{32, 32, true, true}, 8},   {{32, 32, false, false}, 8}, {{32, 32, false, true}, 8},
      {{32, 32, true, false}, 8},  {{8, 8, true, true}, 5},     {{8, 8, false, true}, 5},
      {{16, 16, false, false}, 6}, {{16, 32, true, false}, 8},  {{8, 32, false, false}, 8},
  };
  for (const Layout& l : layouts) {
    const BitmapLayout& layout = l.layout;
    const std::string what = "unit " + std::to_string(layout.unit) + ", pad " + std::to_string(layout.pad) +
                             (layout.lsb_bit_first ? ", LSBFirst bits" : ", MSBFirst bits") +
                             (layout.lsb_byte_first ? ", LSBFirst bytes" : ", MSBFirst bytes");
    std::size_t stride = 0;
    const std::vector<std::uint8_t> bits = shape_bitmap(shape, layout, stride);
    ASSERT_EQ(stride, l.stride) << what;
    ASSERT_EQ(bits.size(), stride * 3) << what;
    const int unit_bytes = layout.unit / 8;
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < static_cast<int>(stride) * 8; ++x) {
        // The unit as a number, read in the server's byte order, then the pixel's bit of it.
        std::uint32_t value = 0;
        for (int b = 0; b < unit_bytes; ++b) {
          const std::uint8_t byte = bits[static_cast<std::size_t>(y) * stride + x / layout.unit * unit_bytes + b];
          value |= static_cast<std::uint32_t>(byte) << (8 * (layout.lsb_byte_first ? b : unit_bytes - 1 - b));
        }
        const int within = x % layout.unit;
        const bool set = (value >> (layout.lsb_bit_first ? within : layout.unit - 1 - within)) & 1u;
        const bool shown = x < shape.box.width && rows[static_cast<std::size_t>(y + 1)][static_cast<std::size_t>(x + 3)] == '#';
        EXPECT_EQ(set, shown) << what << " at " << x << "," << y;
      }
    }
  }

  // The usual two by hand: the first pixel of a row is bit 0 of its first byte (LSBFirst
  // throughout) or bit 7 (MSBFirst throughout).
  std::size_t stride = 0;
  EXPECT_EQ(shape_bitmap(shape, {32, 32, true, true}, stride)[0], 0x01);
  EXPECT_EQ(shape_bitmap(shape, {32, 32, false, false}, stride)[0], 0x80);
  // MSBFirst bits in units of 32 stored LSBFirst: bit 31 of the unit, the last of its 4 bytes.
  const auto mixed = shape_bitmap(shape, {32, 32, false, true}, stride);
  EXPECT_EQ((std::vector<std::uint8_t>(mixed.begin(), mixed.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 0x80}));
}

TEST(ShapeBitmap, IsEmptyForAnEmptyShapeOrALayoutNoServerHas) {
  std::size_t stride = 7;
  EXPECT_TRUE(shape_bitmap(PictureShape{}, {}, stride).empty());
  EXPECT_EQ(stride, 0u);
  PictureShape one;
  one.bands = {{0, 0, 1, 1}};
  one.box = {0, 0, 1, 1};
  EXPECT_TRUE(shape_bitmap(one, {12, 32, true, true}, stride).empty()) << "a unit of no whole bytes";
  EXPECT_TRUE(shape_bitmap(one, {32, 16, true, true}, stride).empty()) << "a pad shorter than the unit";
  EXPECT_EQ(shape_bitmap(one, {8, 8, true, true}, stride), (std::vector<std::uint8_t>{0x01}));
  EXPECT_EQ(stride, 1u);
}

constexpr int kTrueColor = 4;
constexpr int kPseudoColor = 3;
constexpr int kDirectColor = 5;

const std::vector<ServerPixmapFormat> kPixmapFormats = {
    {1, 1, 32}, {4, 8, 32}, {8, 8, 32}, {16, 16, 32}, {24, 32, 32}, {30, 32, 32}, {32, 32, 32}};

// The visuals X servers offer, and which of them the overlay writes.
TEST(PixelFormats, AreTheTrueColorVisualsWithRunsOfBitsWithinTheirDepth) {
  struct Case {
    const char* what;
    ServerVisual visual;
    std::vector<ServerPixmapFormat> formats;
    bool writable;
    int bits_per_pixel;
    std::uint32_t alpha;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"24-bit", {1, kTrueColor, 24, 0xFF0000, 0xFF00, 0xFF}, kPixmapFormats, true, 32, 0, true},
      {"ARGB", {2, kTrueColor, 32, 0xFF0000, 0xFF00, 0xFF}, kPixmapFormats, true, 32, 0xFF000000u, true},
      {"16-bit", {3, kTrueColor, 16, 0xF800, 0x7E0, 0x1F}, kPixmapFormats, true, 16, 0, false},
      {"15-bit in 16", {4, kTrueColor, 15, 0x7C00, 0x3E0, 0x1F}, {{15, 16, 32}}, true, 16, 0, false},
      {"30-bit", {5, kTrueColor, 30, 0x3FF00000, 0xFFC00, 0x3FF}, kPixmapFormats, true, 32, 0, false},
      {"30-bit BGR", {6, kTrueColor, 30, 0x3FF, 0xFFC00, 0x3FF00000}, kPixmapFormats, true, 32, 0, false},
      {"8-bit BGR233", {7, kTrueColor, 8, 0x7, 0x38, 0xC0}, kPixmapFormats, true, 8, 0, false},
      {"24-bit packed", {8, kTrueColor, 24, 0xFF0000, 0xFF00, 0xFF}, {{24, 24, 32}}, true, 24, 0, false},
      {"BGR 24-bit", {9, kTrueColor, 24, 0xFF, 0xFF00, 0xFF0000}, kPixmapFormats, true, 32, 0, false},
      {"PseudoColor", {10, kPseudoColor, 8, 0, 0, 0}, kPixmapFormats, false, 0, 0, false},
      {"DirectColor", {11, kDirectColor, 24, 0xFF0000, 0xFF00, 0xFF}, kPixmapFormats, false, 0, 0, false},
      {"4-bit in bytes", {12, kTrueColor, 4, 0x1, 0x6, 0x8}, kPixmapFormats, true, 8, 0, false},
      {"4 bits a pixel", {12, kTrueColor, 4, 0x1, 0x6, 0x8}, {{4, 4, 32}}, false, 0, 0, false},
      {"no pixmap format of its depth", {13, kTrueColor, 16, 0xF800, 0x7E0, 0x1F}, {{24, 32, 32}}, false, 0, 0, false},
      {"masks that overlap", {14, kTrueColor, 24, 0xFF0000, 0xFFFF00, 0xFF}, kPixmapFormats, false, 0, 0, false},
      {"a mask in two runs", {15, kTrueColor, 24, 0xF0F000, 0xF00, 0xFF}, kPixmapFormats, false, 0, 0, false},
      {"a mask beyond the depth", {16, kTrueColor, 16, 0xFF0000, 0xFF00, 0xFF}, kPixmapFormats, false, 0, 0, false},
      {"an empty mask", {17, kTrueColor, 24, 0xFF0000, 0, 0xFF}, kPixmapFormats, false, 0, 0, false},
  };
  for (const Case& c : cases) {
    const auto format = writable_format(c.visual, c.formats, true);
    ASSERT_EQ(format.has_value(), c.writable) << c.what;
    if (!format) continue;
    EXPECT_EQ(format->visual, c.visual.id) << c.what;
    EXPECT_EQ(format->depth, c.visual.depth) << c.what;
    EXPECT_EQ(format->bits_per_pixel, c.bits_per_pixel) << c.what;
    EXPECT_EQ(format->alpha_mask(), c.alpha) << c.what;
    EXPECT_EQ(format->plain(), c.plain) << c.what;
  }
  // The machine's byte order decides whether a 32-bit picture goes as it is.
  const auto other = writable_format({1, kTrueColor, 24, 0xFF0000, 0xFF00, 0xFF}, kPixmapFormats,
                                     std::endian::native != std::endian::little);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->plain());
  // Rows padded to the pad: 3 pixels of 16 bits in 32-bit units, of 8 bits in bytes.
  EXPECT_EQ(writable_format({3, kTrueColor, 16, 0xF800, 0x7E0, 0x1F}, kPixmapFormats, true)->row_bytes(3), 8u);
  EXPECT_EQ(writable_format({7, kTrueColor, 8, 0x7, 0x38, 0xC0}, {{8, 8, 8}}, true)->row_bytes(3), 3u);
  EXPECT_EQ(writable_format({8, kTrueColor, 24, 0xFF0000, 0xFF00, 0xFF}, {{24, 24, 32}}, true)->row_bytes(3), 12u);
}

TEST(PixelFormats, OpaquePicturesTakeTheScreensVisualElseTheRichestTrueColorOne) {
  const ServerVisual pseudo{0x21, kPseudoColor, 8, 0, 0, 0};
  const ServerVisual gray{0x22, 0 /* StaticGray */, 8, 0, 0, 0};
  const ServerVisual bgr233{0x23, kTrueColor, 8, 0x7, 0x38, 0xC0};
  const ServerVisual rgb565{0x24, kTrueColor, 16, 0xF800, 0x7E0, 0x1F};
  const ServerVisual rgb24{0x25, kTrueColor, 24, 0xFF0000, 0xFF00, 0xFF};
  const ServerVisual argb{0x26, kTrueColor, 32, 0xFF0000, 0xFF00, 0xFF};
  struct Case {
    const char* what;
    std::vector<ServerVisual> visuals;
    std::uint32_t root;
    std::uint32_t chosen;  // 0: none
  };
  const std::vector<Case> cases = {
      {"the screen's 24-bit", {argb, rgb24, rgb565}, 0x25, 0x25},
      {"the screen's 16-bit", {rgb565, rgb24, argb}, 0x24, 0x24},
      {"a PseudoColor screen's richest TrueColor", {pseudo, bgr233, rgb565, argb, gray}, 0x21, 0x24},
      {"a PseudoColor screen's only TrueColor", {pseudo, gray, bgr233}, 0x21, 0x23},
      {"never an ARGB visual for opaque pixels", {pseudo, argb}, 0x21, 0},
      {"none", {pseudo, gray}, 0x21, 0},
  };
  for (const Case& c : cases) {
    const auto format = opaque_format(c.visuals, c.root, kPixmapFormats, true);
    EXPECT_EQ(format ? format->visual : 0u, c.chosen) << c.what;
  }
}

// Pixels as the server reads them back from `bytes`: a pixel's value of `bits_per_pixel` in
// the format's byte order, rows row_bytes apart.
std::vector<std::uint32_t> read_back(const std::vector<std::uint8_t>& bytes, const PixelFormat& format, int width,
                                     int height) {
  std::vector<std::uint32_t> out;
  const int size = format.bits_per_pixel / 8;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint32_t value = 0;
      for (int i = 0; i < size; ++i) {
        const std::uint8_t byte = bytes[static_cast<std::size_t>(y) * format.row_bytes(width) + static_cast<std::size_t>(x * size + i)];
        value |= static_cast<std::uint32_t>(byte) << (8 * (format.lsb_byte_first ? i : size - 1 - i));
      }
      out.push_back(value);
    }
  }
  return out;
}

// Each channel scaled to its mask's bits and rounded: 0xC8 0x28 0x1E is 24/31 10/63 4/31 in
// 5-6-5, 802/1023 160/1023 120/1023 in 10 bits, 5/7 1/7 0/3 in 3-3-2; white fills every mask,
// black none; alpha only where the format has its bits.
TEST(PixelFormats, PicturesAreWrittenChannelByChannelInTheVisualsMasksAndByteOrder) {
  const int width = 3;
  const int height = 2;
  const std::vector<std::uint32_t> pixels = {0xFFC8281Eu, 0xFFFFFFFFu, 0xFF000000u,
                                             0x80642814u, 0xFFC8281Eu, 0x00000000u};
  struct Case {
    const char* what;
    ServerVisual visual;
    ServerPixmapFormat pixmap;
    bool lsb_byte_first;
    std::vector<std::uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"24-bit", {1, kTrueColor, 24, 0xFF0000, 0xFF00, 0xFF}, {24, 32, 32}, true,
       {0xC8281E, 0xFFFFFF, 0, 0x642814, 0xC8281E, 0}},
      {"ARGB", {2, kTrueColor, 32, 0xFF0000, 0xFF00, 0xFF}, {32, 32, 32}, false,
       {0xFFC8281Eu, 0xFFFFFFFFu, 0xFF000000u, 0x80642814u, 0xFFC8281Eu, 0}},
      {"16-bit", {3, kTrueColor, 16, 0xF800, 0x7E0, 0x1F}, {16, 16, 32}, true,
       {(24u << 11) | (10u << 5) | 4u, 0xFFFF, 0, (12u << 11) | (10u << 5) | 2u, (24u << 11) | (10u << 5) | 4u, 0}},
      {"16-bit, most significant byte first", {3, kTrueColor, 16, 0xF800, 0x7E0, 0x1F}, {16, 16, 32}, false,
       {(24u << 11) | (10u << 5) | 4u, 0xFFFF, 0, (12u << 11) | (10u << 5) | 2u, (24u << 11) | (10u << 5) | 4u, 0}},
      {"30-bit", {5, kTrueColor, 30, 0x3FF00000, 0xFFC00, 0x3FF}, {30, 32, 32}, true,
       {(802u << 20) | (160u << 10) | 120u, 0x3FFFFFFF, 0, (401u << 20) | (160u << 10) | 80u,
        (802u << 20) | (160u << 10) | 120u, 0}},
      {"30-bit BGR", {6, kTrueColor, 30, 0x3FF, 0xFFC00, 0x3FF00000}, {30, 32, 32}, true,
       {(120u << 20) | (160u << 10) | 802u, 0x3FFFFFFF, 0, (80u << 20) | (160u << 10) | 401u,
        (120u << 20) | (160u << 10) | 802u, 0}},
      {"8-bit BGR233", {7, kTrueColor, 8, 0x7, 0x38, 0xC0}, {8, 8, 8}, true,
       {5u | (1u << 3), 0xFF, 0, 3u | (1u << 3), 5u | (1u << 3), 0}},
      {"24 bits a pixel", {8, kTrueColor, 24, 0xFF0000, 0xFF00, 0xFF}, {24, 24, 32}, false,
       {0xC8281E, 0xFFFFFF, 0, 0x642814, 0xC8281E, 0}},
  };
  for (const Case& c : cases) {
    const auto format = writable_format(c.visual, {c.pixmap}, c.lsb_byte_first);
    ASSERT_TRUE(format) << c.what;
    std::vector<std::uint8_t> bytes(format->row_bytes(width) * height, 0xA5);
    write_pixels(pixels.data(), width, height, *format, bytes.data());
    EXPECT_EQ(read_back(bytes, *format, width, height), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kadrel::platform::linux_desktop
