#include "platform/linux/overlay_picture.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace kadrel::platform::linux_desktop {

PictureShape picture_shape(const unsigned char* data, int width, int height, int stride, std::uint32_t min_alpha) {
  if (data == nullptr || width <= 0 || height <= 0 || stride < width * 4) return {};
  ShapeBuilder builder(width, min_alpha);
  builder.add(data, height, stride);
  return builder.finish();
}

ShapeBuilder::ShapeBuilder(int width, std::uint32_t min_alpha)
    : width_(std::max(0, width)), min_alpha_(std::max<std::uint32_t>(1, min_alpha)), left_(width_) {}

void ShapeBuilder::close_band(int end) {
  for (const auto& [from, to] : band_) out_.bands.push_back({from, band_top_, to - from, end - band_top_});
  if (band_.empty()) return;
  left_ = std::min(left_, band_.front().first);
  right_ = std::max(right_, band_.back().second);
  top_ = any_ ? std::min(top_, band_top_) : band_top_;
  bottom_ = std::max(bottom_, end);
  any_ = true;
}

void ShapeBuilder::add(const unsigned char* data, int rows, int stride) {
  if (data == nullptr || stride < width_ * 4) return;
  for (int i = 0; i < rows; ++i, ++row_) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(i) * stride);
    row_spans_.clear();
    int start = -1;
    for (int x = 0; x < width_; ++x) {
      const bool shown = (row[x] >> 24) >= min_alpha_;
      if (shown && start < 0) {
        start = x;
      } else if (!shown && start >= 0) {
        row_spans_.emplace_back(start, x);
        start = -1;
      }
    }
    if (start >= 0) row_spans_.emplace_back(start, width_);
    if (row_spans_ != band_) {
      close_band(row_);
      band_.swap(row_spans_);
      band_top_ = row_;
    }
  }
}

PictureShape ShapeBuilder::finish() {
  close_band(row_);
  band_.clear();
  if (any_ && left_ < right_ && top_ < bottom_) out_.box = {left_, top_, right_ - left_, bottom_ - top_};
  return std::move(out_);
}

void screen_pixels(const unsigned char* data, int stride, const PaintedRect& box, std::uint32_t min_alpha,
                   std::uint32_t* out) {
  if (data == nullptr || out == nullptr || box.empty()) return;
  const bool composited = min_alpha <= 1;
  for (int y = 0; y < box.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(box.y + y) * stride) + box.x;
    std::uint32_t* target = out + static_cast<std::size_t>(y) * static_cast<std::size_t>(box.width);
    if (composited) {
      std::memcpy(target, row, static_cast<std::size_t>(box.width) * 4);
      continue;
    }
    for (int x = 0; x < box.width; ++x) {
      const std::uint32_t pixel = row[x];
      const std::uint32_t alpha = pixel >> 24;
      if (alpha < min_alpha) {
        target[x] = 0;
        continue;
      }
      if (alpha == 255) {  // its own colour already
        target[x] = pixel;
        continue;
      }
      // Premultiplied colour back to its own: c * 255 / alpha, rounded.
      auto own = [alpha](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + alpha / 2) / alpha); };
      target[x] = 0xFF000000u | (own((pixel >> 16) & 0xFF) << 16) | (own((pixel >> 8) & 0xFF) << 8) | own(pixel & 0xFF);
    }
  }
}

std::vector<std::uint8_t> shape_bitmap(const PictureShape& shape, const BitmapLayout& layout, std::size_t& stride) {
  const PaintedRect& box = shape.box;
  stride = 0;
  if (box.empty() || layout.unit <= 0 || layout.unit % 8 != 0 || layout.pad < layout.unit) return {};
  const std::size_t pad = static_cast<std::size_t>(layout.pad);
  stride = (static_cast<std::size_t>(box.width) + pad - 1) / pad * pad / 8;
  std::vector<std::uint8_t> bits(stride * static_cast<std::size_t>(box.height), 0);
  const int unit = layout.unit;
  const int unit_bytes = unit / 8;
  auto set = [&](std::uint8_t* row, int x) {
    const int within = x % unit;
    const int bit = layout.lsb_bit_first ? within : unit - 1 - within;
    int byte = bit / 8;
    if (!layout.lsb_byte_first) byte = unit_bytes - 1 - byte;
    row[static_cast<std::size_t>(x / unit * unit_bytes + byte)] |= static_cast<std::uint8_t>(1u << (bit % 8));
  };
  for (const PaintedRect& r : shape.bands) {
    for (int y = r.y - box.y; y < r.y - box.y + r.height; ++y) {
      std::uint8_t* row = bits.data() + static_cast<std::size_t>(y) * stride;
      for (int x = r.x - box.x; x < r.x - box.x + r.width; ++x) set(row, x);
    }
  }
  return bits;
}

std::uint32_t PixelFormat::alpha_mask() const {
  const std::uint32_t depth_bits = depth >= 32 ? 0xFFFFFFFFu : (depth <= 0 ? 0u : (1u << depth) - 1);
  return depth_bits & ~(red_mask | green_mask | blue_mask);
}

std::size_t PixelFormat::row_bytes(int width) const {
  if (width <= 0 || bits_per_pixel <= 0 || scanline_pad <= 0) return 0;
  const auto pad = static_cast<std::size_t>(scanline_pad);
  const std::size_t bits = static_cast<std::size_t>(width) * static_cast<std::size_t>(bits_per_pixel);
  return (bits + pad - 1) / pad * pad / 8;
}

bool PixelFormat::plain() const {
  const bool native = lsb_byte_first == (std::endian::native == std::endian::little);
  return bits_per_pixel == 32 && native && red_mask == 0xFF0000 && green_mask == 0xFF00 && blue_mask == 0xFF &&
         (alpha_mask() == 0 || alpha_mask() == 0xFF000000u);
}

namespace {

// A run of at least one bit.
bool one_run(std::uint32_t mask) {
  if (mask == 0) return false;
  const std::uint32_t low = mask >> std::countr_zero(mask);
  return (low & (low + 1)) == 0;
}

}  // namespace

std::optional<PixelFormat> writable_format(const ServerVisual& visual, const std::vector<ServerPixmapFormat>& formats,
                                           bool lsb_byte_first) {
  constexpr int kTrueColor = 4;  // XCB_VISUAL_CLASS_TRUE_COLOR
  if (visual.visual_class != kTrueColor || visual.depth <= 0 || visual.depth > 32) return std::nullopt;
  const std::uint32_t r = visual.red_mask, g = visual.green_mask, b = visual.blue_mask;
  if (!one_run(r) || !one_run(g) || !one_run(b) || (r & g) != 0 || (r & b) != 0 || (g & b) != 0) return std::nullopt;
  PixelFormat format;
  format.visual = visual.id;
  format.depth = visual.depth;
  format.red_mask = r;
  format.green_mask = g;
  format.blue_mask = b;
  format.lsb_byte_first = lsb_byte_first;
  const std::uint32_t depth_bits = visual.depth >= 32 ? 0xFFFFFFFFu : (1u << visual.depth) - 1;
  if (((r | g | b) & ~depth_bits) != 0) return std::nullopt;
  for (const ServerPixmapFormat& f : formats) {
    if (f.depth != visual.depth) continue;
    if (f.bits_per_pixel != 8 && f.bits_per_pixel != 16 && f.bits_per_pixel != 24 && f.bits_per_pixel != 32) {
      return std::nullopt;
    }
    if (f.bits_per_pixel < visual.depth || f.scanline_pad <= 0 || f.scanline_pad % 8 != 0) return std::nullopt;
    format.bits_per_pixel = f.bits_per_pixel;
    format.scanline_pad = f.scanline_pad;
    return format;
  }
  return std::nullopt;
}

std::optional<PixelFormat> opaque_format(const std::vector<ServerVisual>& visuals, std::uint32_t root_visual,
                                         const std::vector<ServerPixmapFormat>& formats, bool lsb_byte_first) {
  std::optional<PixelFormat> best;
  int best_bits = 0;
  for (const ServerVisual& visual : visuals) {
    const auto format = writable_format(visual, formats, lsb_byte_first);
    if (!format) continue;
    if (visual.id == root_visual) return format;
    if (format->alpha_mask() != 0) continue;  // its alpha would have to mean something
    const int bits = std::popcount(format->red_mask | format->green_mask | format->blue_mask);
    if (bits > best_bits) {
      best = format;
      best_bits = bits;
    }
  }
  return best;
}

void write_pixels(const std::uint32_t* pixels, int width, int height, const PixelFormat& format, std::uint8_t* out) {
  if (pixels == nullptr || out == nullptr || width <= 0 || height <= 0) return;
  // Each 8-bit value's bits in the format, by channel: a table lookup a channel and pixel.
  struct Channel {
    std::array<std::uint32_t, 256> value{};
    void scale_to(std::uint32_t mask) {
      if (mask == 0) return;
      const int shift = std::countr_zero(mask);
      const std::uint32_t top = mask >> shift;
      for (std::uint32_t c = 0; c < 256; ++c) value[c] = ((c * top + 127) / 255) << shift;
    }
  };
  Channel alpha, red, green, blue;
  alpha.scale_to(format.alpha_mask());
  red.scale_to(format.red_mask);
  green.scale_to(format.green_mask);
  blue.scale_to(format.blue_mask);
  const int bytes = format.bits_per_pixel / 8;
  const std::size_t row_bytes = format.row_bytes(width);
  for (int y = 0; y < height; ++y) {
    const std::uint32_t* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    std::uint8_t* target = out + static_cast<std::size_t>(y) * row_bytes;
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = row[x];
      const std::uint32_t value = alpha.value[p >> 24] | red.value[(p >> 16) & 0xFF] | green.value[(p >> 8) & 0xFF] |
                                  blue.value[p & 0xFF];
      for (int i = 0; i < bytes; ++i) {
        const int shift = 8 * (format.lsb_byte_first ? i : bytes - 1 - i);
        target[i] = static_cast<std::uint8_t>(value >> shift);
      }
      target += bytes;
    }
  }
}

}  // namespace kadrel::platform::linux_desktop
