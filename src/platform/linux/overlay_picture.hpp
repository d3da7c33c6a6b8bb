#pragma once
// The guidance overlay's pictures as an X server takes them, from the page's snapshot: the
// pixels it shows and their shape (as rectangles or as a bitmap), and those pixels written in
// the layout of a TrueColor visual, chosen among the server's. Plain functions over memory; no
// connection to any server.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kadrel::platform::linux_desktop {

// A rectangle of a window, in its pixels from its top-left corner.
struct PaintedRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  bool operator==(const PaintedRect&) const = default;
};

// The pixels of a picture the screen shows, from premultiplied 0xAARRGGBB pixels (cairo's
// ARGB32) in rows `stride` bytes apart: those whose alpha is at least `min_alpha`. `bands` cover
// exactly them, in bands of rows with equal spans, each band's rectangles left to right (X's
// YXBanded order); `box` bounds them (empty when none is shown).
struct PictureShape {
  std::vector<PaintedRect> bands;
  PaintedRect box;
};
PictureShape picture_shape(const unsigned char* data, int width, int height, int stride, std::uint32_t min_alpha);

// The same shape found a few rows at a time, top to bottom, so that whoever makes it can do
// something else in between: add() the rows in order, then finish().
class ShapeBuilder {
 public:
  ShapeBuilder(int width, std::uint32_t min_alpha);
  // The next `rows` rows of the picture, from `data`, `stride` bytes apart.
  void add(const unsigned char* data, int rows, int stride);
  PictureShape finish();

 private:
  void close_band(int end);
  int width_;
  std::uint32_t min_alpha_;
  int row_ = 0;  // the rows added
  PictureShape out_;
  // The spans of the band being built: rows with the same spans make one band.
  std::vector<std::pair<int, int>> band_;
  std::vector<std::pair<int, int>> row_spans_;
  int band_top_ = 0;
  int left_, right_ = 0, top_ = 0, bottom_ = 0;
  bool any_ = false;
};

// Where the screen composites, every pixel the page paints is shown with its alpha; elsewhere a
// window's pixel is shown whole or not at all, so only the pixels at least half opaque are kept.
inline constexpr std::uint32_t kComposited = 1;
inline constexpr std::uint32_t kOpaqueOnly = 128;

// Copies the pixels of `box` into `out` (rows box.width apart) as the screen takes them: where it
// composites, premultiplied as they are; elsewhere a kept pixel at full opacity in its own
// colour (not darkened by its alpha), any other 0.
void screen_pixels(const unsigned char* data, int stride, const PaintedRect& box, std::uint32_t min_alpha,
                   std::uint32_t* out);

// A bitmap of the shape over its box, 1 where the picture shows a pixel, as an X server lays out
// its bitmaps: rows of `stride` bytes padded to `pad` bits, in units of `unit` bits stored in the
// server's byte order, the bits of a unit in the server's bit order. For shapes of more
// rectangles than the server keeps from a list of them.
struct BitmapLayout {
  int unit = 32;
  int pad = 32;
  bool lsb_bit_first = true;
  bool lsb_byte_first = true;
};
std::vector<std::uint8_t> shape_bitmap(const PictureShape& shape, const BitmapLayout& layout, std::size_t& stride);

// How a TrueColor visual's pixels are laid out: each colour in the bits of its mask, an ARGB
// visual's alpha in the depth's other bits, pixels of `bits_per_pixel` (8, 16, 24 or 32) in the
// server's byte order, each row padded to `scanline_pad` bits.
struct PixelFormat {
  std::uint32_t visual = 0;
  int depth = 0;
  int bits_per_pixel = 0;
  int scanline_pad = 32;
  std::uint32_t red_mask = 0;
  std::uint32_t green_mask = 0;
  std::uint32_t blue_mask = 0;
  bool lsb_byte_first = true;
  std::uint32_t alpha_mask() const;
  std::size_t row_bytes(int width) const;
  // 32 bits a pixel as 0x00RRGGBB or 0xAARRGGBB in the machine's byte order: screen_pixels'
  // own, uploaded as it is.
  bool plain() const;
};

// What an X server says of one of its visuals and of its pixmap formats.
struct ServerVisual {
  std::uint32_t id = 0;
  int visual_class = 0;  // XCB_VISUAL_CLASS_*
  int depth = 0;
  std::uint32_t red_mask = 0;
  std::uint32_t green_mask = 0;
  std::uint32_t blue_mask = 0;
};
struct ServerPixmapFormat {
  int depth = 0;
  int bits_per_pixel = 0;
  int scanline_pad = 0;
};

// The layout of the visual's pixels, where the overlay writes them: a TrueColor visual whose
// masks are runs of bits within its depth, apart from each other, its depth's pixmaps of 8, 16,
// 24 or 32 bits a pixel.
std::optional<PixelFormat> writable_format(const ServerVisual& visual, const std::vector<ServerPixmapFormat>& formats,
                                           bool lsb_byte_first);
// The visual of the overlay's opaque windows: the screen's own where the overlay writes it, else
// the TrueColor visual without alpha with the most colour bits; none where the server has none
// (then the overlay shows nothing on that server).
std::optional<PixelFormat> opaque_format(const std::vector<ServerVisual>& visuals, std::uint32_t root_visual,
                                         const std::vector<ServerPixmapFormat>& formats, bool lsb_byte_first);
// Writes `width` x `height` pixels of screen_pixels (0xAARRGGBB, rows `width` apart) into `out`
// in `format`, rows format.row_bytes(width) apart: each 8-bit channel scaled to its mask's bits,
// rounded; alpha only where the format has some.
void write_pixels(const std::uint32_t* pixels, int width, int height, const PixelFormat& format, std::uint8_t* out);

}  // namespace kadrel::platform::linux_desktop
