#include "guidance/overlay_area.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace kadrel::guidance {
namespace {

// The overlay page's drawing, in CSS pixels (the window's logical pixels). Item positions are
// fractions of the window's size; everything else has a fixed size.
constexpr double kMargin = 2;              // antialiasing around every stroke and box
constexpr double kPointerStroke = 2.5;
constexpr double kCircleStroke = 3;
constexpr double kHaloRadius = 32;
constexpr double kClickRadius = 19;
constexpr double kArrowStroke = 4;
constexpr double kRectangleStroke = 3;
// Message boxes: at most min(360 px, 30 % of the width) wide, border included; padding 13 x 17,
// border 2, text of 16 px on lines of 25.6 px; a step adds its 12 px title and 4 px below it.
constexpr double kMessageMaxWidth = 360;
constexpr double kMessageWidthShare = 0.3;
constexpr double kMessageChrome = 2 * 17 + 2 * 2;
constexpr double kMessageChromeHeight = 2 * 13 + 2 * 2;
constexpr double kMessageLine = 25.6;
constexpr double kStepTitle = 12 * 1.6 + 4;
constexpr double kStepTitleWidth = 60;
// Text width is not known here: generous advances per character (see advance).
constexpr double kCharAdvance = 10;
constexpr double kWideCharAdvance = 16;
// The label "Tuvik vous guide · Vous gardez la main", centred 14 px above the bottom.
constexpr double kLabelWidth = 290;
constexpr double kLabelHeight = 34;
constexpr double kLabelBottom = 14;

struct Point {
  double x = 0;
  double y = 0;
};

using Interval = std::pair<double, double>;
// Row of pixels -> covered intervals of x.
using Rows = std::map<std::int32_t, std::vector<Interval>>;

std::optional<Interval> hull(std::optional<Interval> a, std::optional<Interval> b) {
  if (!a) return b;
  if (!b) return a;
  return Interval{std::min(a->first, b->first), std::max(a->second, b->second)};
}

std::optional<Interval> disc_row(Point centre, double radius, double y) {
  const double dy = y - centre.y;
  if (radius <= 0 || std::abs(dy) > radius) return std::nullopt;
  const double half = std::sqrt(radius * radius - dy * dy);
  return Interval{centre.x - half, centre.x + half};
}

// The horizontal line at y through a convex polygon (or a segment, with two points).
std::optional<Interval> convex_row(const std::vector<Point>& points, double y) {
  std::optional<Interval> found;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point a = points[i];
    const Point b = points[(i + 1) % points.size()];
    if ((y < a.y && y < b.y) || (y > a.y && y > b.y)) continue;
    if (a.y == b.y) {
      found = hull(found, Interval{std::min(a.x, b.x), std::max(a.x, b.x)});
    } else {
      const double x = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
      found = hull(found, Interval{x, x});
    }
  }
  return found;
}

// A convex polygon grown by `radius` on every side, row by row.
void add_grown_polygon(Rows& rows, const std::vector<Point>& points, double radius) {
  double top = points.front().y;
  double bottom = top;
  for (const Point& p : points) {
    top = std::min(top, p.y);
    bottom = std::max(bottom, p.y);
  }
  // Each edge grown is the band of its two offset copies; the corners are discs.
  std::vector<std::vector<Point>> bands;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const Point a = points[i];
    const Point b = points[(i + 1) % points.size()];
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    if (length == 0) continue;
    const double nx = -(b.y - a.y) / length * radius;
    const double ny = (b.x - a.x) / length * radius;
    bands.push_back({{a.x + nx, a.y + ny}, {b.x + nx, b.y + ny}, {b.x - nx, b.y - ny}, {a.x - nx, a.y - ny}});
  }
  const auto first = static_cast<std::int32_t>(std::floor(top - radius));
  const auto last = static_cast<std::int32_t>(std::ceil(bottom + radius));
  for (std::int32_t row = first; row <= last; ++row) {
    const double y = row + 0.5;
    std::optional<Interval> span = convex_row(points, y);
    for (const Point& p : points) span = hull(span, disc_row(p, radius, y));
    for (const auto& band : bands) span = hull(span, convex_row(band, y));
    if (span) rows[row].push_back(*span);
  }
}

// A circle's stroke: the ring between two radii.
void add_ring(Rows& rows, Point centre, double outer, double inner) {
  const auto first = static_cast<std::int32_t>(std::floor(centre.y - outer));
  const auto last = static_cast<std::int32_t>(std::ceil(centre.y + outer));
  for (std::int32_t row = first; row <= last; ++row) {
    const double y = row + 0.5;
    const auto out = disc_row(centre, outer, y);
    if (!out) continue;
    const auto in = disc_row(centre, inner, y);
    if (!in) {
      rows[row].push_back(*out);
    } else {
      rows[row].push_back({out->first, in->first});
      rows[row].push_back({in->second, out->second});
    }
  }
}

void add_box(Rows& rows, double left, double top, double right, double bottom) {
  if (right <= left || bottom <= top) return;
  const auto first = static_cast<std::int32_t>(std::floor(top));
  const auto last = static_cast<std::int32_t>(std::ceil(bottom)) - 1;
  for (std::int32_t row = first; row <= last; ++row) rows[row].push_back({left, right});
}

// A generous advance of one character of the 16 px text, after the widest common sans-serif
// faces, so that a box is never cut short.
double advance(std::string_view character) {
  const auto lead = static_cast<unsigned char>(character.front());
  if (character.size() >= 4 || (character.size() == 3 && lead >= 0xE1)) return kWideCharAdvance;
  if (character.size() > 1) return kCharAdvance;  // accented letters and the like
  const char c = character.front();
  if (c == ' ') return 5.5;
  if (c == 'W' || c == 'm' || c == 'M' || c == '@') return kWideCharAdvance;
  if (c == 'w') return 13.5;
  if (std::string_view("il.,;:!'|").find(c) != std::string_view::npos) return 5;
  if (std::string_view("ftrIj()[]").find(c) != std::string_view::npos) return 7;
  if (c >= 'A' && c <= 'Z') return 12;
  return kCharAdvance;
}

// The number of lines of a text in pre-wrap within `limit` pixels: lines break at spaces, and
// a word longer than a line anywhere. The width of its widest line goes to `widest`.
double wrapped_lines(std::string_view text, double limit, double& widest) {
  double lines = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view paragraph = text.substr(start, end - start);
    double line = 0;
    double word = 0;
    lines += 1;
    auto place_word = [&] {
      if (line > 0 && line + word > limit) {
        lines += 1;
        line = 0;
      }
      line += word;
      word = 0;
      widest = std::max(widest, std::min(line, limit));
    };
    for (std::size_t i = 0; i < paragraph.size();) {
      const auto lead = static_cast<unsigned char>(paragraph[i]);
      const std::size_t length =
          std::min<std::size_t>(lead < 0xC0 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2, paragraph.size() - i);
      const double width = advance(paragraph.substr(i, length));
      i += length;
      if (paragraph[i - length] == ' ') {
        place_word();
        line += width;  // a space at the end of a line hangs and takes no room
        continue;
      }
      if (word + width > limit) {  // a word longer than a line breaks anywhere
        place_word();
        if (line > 0) {
          lines += 1;
          line = 0;
        }
      }
      word += width;
    }
    place_word();
    start = end + 1;
  }
  return lines;
}

void add_message(Rows& rows, const GuideItem& item, double width, double height) {
  const double left = std::min(item.x, 0.7) * width;
  const double top = std::min(item.y, 0.8) * height;
  const double box_limit = std::min(kMessageMaxWidth, kMessageWidthShare * width);
  const double text_limit = std::max(1.0, box_limit - kMessageChrome);
  const std::string_view text = item.text ? std::string_view(*item.text) : std::string_view();
  double text_width = item.kind == GuideItemKind::Step ? kStepTitleWidth : 0;
  double widest = 0;
  const double lines = text.empty() ? 0 : wrapped_lines(text, text_limit, widest);
  // A text that wraps makes the box as wide as it may be; a shorter one, as wide as the text.
  const bool wraps = lines > static_cast<double>(std::count(text.begin(), text.end(), '\n') + 1);
  text_width = wraps ? text_limit : std::max(text_width, widest);
  const double box_width = std::min(box_limit, text_width + kMessageChrome);
  double box_height = kMessageChromeHeight + lines * kMessageLine;
  if (item.kind == GuideItemKind::Step) box_height += kStepTitle;
  add_box(rows, left - kMargin, top - kMargin, left + box_width + kMargin, top + box_height + kMargin);
}

void add_item(Rows& rows, const GuideItem& item, double width, double height) {
  const Point at{item.x * width, item.y * height};
  const Point end{item.endX.value_or(item.x) * width, item.endY.value_or(item.y) * height};
  switch (item.kind) {
    case GuideItemKind::Pointer: {
      // The cursor's outline, as a triangle and the convex tail; its pale glow is left out.
      auto moved = [at](std::vector<Point> points) {
        for (Point& p : points) p = {at.x + p.x, at.y + p.y};
        return points;
      };
      const double grow = kPointerStroke / 2 + kMargin;
      add_grown_polygon(rows, moved({{0, 0}, {4, 25}, {27, 12}}), grow);
      add_grown_polygon(rows, moved({{11, 18}, {18, 29}, {24, 25}, {17, 14}}), grow);
      return;
    }
    case GuideItemKind::Halo:
    case GuideItemKind::VisualClick: {
      const double radius = item.kind == GuideItemKind::Halo ? kHaloRadius : kClickRadius;
      const double half = kCircleStroke / 2 + kMargin;
      add_ring(rows, at, radius + half, std::max(0.0, radius - half));
      return;
    }
    case GuideItemKind::Arrow: {
      add_grown_polygon(rows, {at, end}, kArrowStroke / 2 + kMargin);
      // The arrowhead: a marker of 8 x 8 units scaled by the stroke width, its point 1 unit
      // beyond the line's end, turned along the line (to the right for a line of no length).
      const double length = std::hypot(end.x - at.x, end.y - at.y);
      const double ux = length > 0 ? (end.x - at.x) / length : 1;
      const double uy = length > 0 ? (end.y - at.y) / length : 0;
      auto local = [&](double along, double across) {
        return Point{end.x + ux * along - uy * across, end.y + uy * along + ux * across};
      };
      const double unit = kArrowStroke;
      add_grown_polygon(rows, {local(-7 * unit, -4 * unit), local(1 * unit, 0), local(-7 * unit, 4 * unit)}, kMargin);
      return;
    }
    case GuideItemKind::Rectangle: {
      const double left = std::min(at.x, end.x);
      const double right = std::max(at.x, end.x);
      const double top = std::min(at.y, end.y);
      const double bottom = std::max(at.y, end.y);
      if (right == left || bottom == top) return;  // a rectangle of no width or height is not drawn
      const double h = kRectangleStroke / 2 + kMargin;
      add_box(rows, left - h, top - h, right + h, top + h);
      add_box(rows, left - h, bottom - h, right + h, bottom + h);
      add_box(rows, left - h, top - h, left + h, bottom + h);
      add_box(rows, right - h, top - h, right + h, bottom + h);
      return;
    }
    case GuideItemKind::Message:
    case GuideItemKind::Step:
      add_message(rows, item, width, height);
      return;
  }
}

// The covered pixels of one row, clipped to the window, merged and in order.
std::vector<std::pair<std::int32_t, std::int32_t>> row_runs(std::vector<Interval> spans, std::int32_t width) {
  std::vector<std::pair<std::int32_t, std::int32_t>> runs;
  for (const auto& [from, to] : spans) {
    const auto a = static_cast<std::int32_t>(std::max(0.0, std::floor(from)));
    const auto b = static_cast<std::int32_t>(std::min(static_cast<double>(width), std::ceil(to)));
    if (b > a) runs.emplace_back(a, b);
  }
  std::sort(runs.begin(), runs.end());
  std::vector<std::pair<std::int32_t, std::int32_t>> merged;
  for (const auto& run : runs) {
    if (!merged.empty() && run.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, run.second);
    } else {
      merged.push_back(run);
    }
  }
  return merged;
}

}  // namespace

std::vector<platform::PaintedRect> guide_painted_area(const std::vector<GuideItem>& items, std::int32_t width,
                                                      std::int32_t height) {
  std::vector<platform::PaintedRect> area;
  if (width <= 0 || height <= 0) return area;
  const double w = width;
  const double h = height;
  Rows rows;
  for (const GuideItem& item : items) {
    if (std::isfinite(item.x) && std::isfinite(item.y)) add_item(rows, item, w, h);
  }
  add_box(rows, w / 2 - kLabelWidth / 2 - kMargin, h - kLabelBottom - kLabelHeight - kMargin,
          w / 2 + kLabelWidth / 2 + kMargin, h - kLabelBottom + kMargin);

  // Rows with the same runs one after the other make one rectangle per run.
  std::vector<std::pair<std::int32_t, std::int32_t>> open_runs;
  std::int32_t open_from = 0;
  std::int32_t previous = -2;
  auto close = [&](std::int32_t until) {
    for (const auto& [a, b] : open_runs) area.push_back({a, open_from, b - a, until - open_from});
    open_runs.clear();
  };
  for (auto& [row, spans] : rows) {
    if (row < 0 || row >= height) continue;
    auto runs = row_runs(std::move(spans), width);
    if (row != previous + 1 || runs != open_runs) {
      close(previous + 1);
      open_runs = std::move(runs);
      open_from = row;
    }
    previous = row;
  }
  close(previous + 1);
  return area;
}

}  // namespace kadrel::guidance
