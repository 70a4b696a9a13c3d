#include "tui/src/buffer.hpp"

#include <algorithm>
#include <limits>

#include "core/src/error.hpp"
#include "core/src/utf8.hpp"
#include "tui/src/text.hpp"

namespace korvan::tui {
namespace {

constexpr unsigned kMaxCoord = std::numeric_limits<std::uint16_t>::max();

std::uint16_t sat_add(unsigned a, unsigned b) { return static_cast<std::uint16_t>(std::min(a + b, kMaxCoord)); }

}  // namespace

std::uint16_t Rect::right() const { return sat_add(x, width); }
std::uint16_t Rect::bottom() const { return sat_add(y, height); }

Rect Rect::inner(std::uint16_t margin) const {
  if (width < 2u * margin || height < 2u * margin) return Rect{x, y, 0, 0};
  return Rect{sat_add(x, margin), sat_add(y, margin), static_cast<std::uint16_t>(width - 2 * margin),
              static_cast<std::uint16_t>(height - 2 * margin)};
}

Rect Rect::intersection(const Rect& other) const {
  const std::uint16_t x1 = std::max(x, other.x);
  const std::uint16_t y1 = std::max(y, other.y);
  const std::uint16_t x2 = std::min(right(), other.right());
  const std::uint16_t y2 = std::min(bottom(), other.bottom());
  if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
  return Rect{x1, y1, static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

bool Buffer::contains(std::uint16_t x, std::uint16_t y) const {
  return x >= area_.left() && x < area_.right() && y >= area_.top() && y < area_.bottom();
}

std::size_t Buffer::index(std::uint16_t x, std::uint16_t y) const {
  KORVAN_CHECK(contains(x, y));
  return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + static_cast<std::uint16_t>(x - area_.x);
}

Cell& Buffer::at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }
const Cell& Buffer::at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }

std::uint16_t Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                                  const Style& style) {
  if (y < area_.top() || y >= area_.bottom() || x < area_.left()) return x;
  const std::size_t limit = std::min<std::size_t>(area_.right(), std::size_t{x} + std::min<std::size_t>(max_width, kMaxCoord));
  std::size_t col = x;
  // The cell that holds the last character written, so that zero-width marks
  // join it instead of taking a column of their own.
  Cell* last = nullptr;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = core::decode_utf8_lossy(text, i);
    if (is_control(c)) c = U'\uFFFD';
    const int w = char_width(c);
    if (w == 0) {
      if (last != nullptr) append_utf8(last->symbol, c);
      continue;
    }
    if (col + static_cast<std::size_t>(w) > limit) break;
    Cell& cell = at(static_cast<std::uint16_t>(col), y);
    cell.symbol.clear();
    append_utf8(cell.symbol, c);
    cell.set_style(style);
    last = &cell;
    if (w == 2) {
      Cell& second = at(static_cast<std::uint16_t>(col + 1), y);
      second.symbol.clear();
      second.set_style(style);
    }
    col += static_cast<std::size_t>(w);
  }
  return static_cast<std::uint16_t>(col);
}

std::uint16_t Buffer::set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style) {
  return set_stringn(x, y, text, std::numeric_limits<std::size_t>::max(), style);
}

void Buffer::set_style(const Rect& rect, const Style& style) {
  const Rect r = rect.intersection(area_);
  for (std::uint16_t y = r.top(); y < r.bottom(); ++y)
    for (std::uint16_t x = r.left(); x < r.right(); ++x) at(x, y).set_style(style);
}

void Buffer::reset() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(area.area(), Cell{});
}

std::vector<Buffer::Update> Buffer::diff(const Buffer& next) const {
  KORVAN_CHECK(next.area_ == area_);
  std::vector<Update> out;
  // Columns still covered by a wide character written just before.
  int skip = 0;
  for (std::uint16_t y = area_.top(); y < area_.bottom(); ++y) {
    skip = 0;
    for (std::uint16_t x = area_.left(); x < area_.right(); ++x) {
      const std::size_t i = index(x, y);
      const Cell& n = next.cells_[i];
      if (skip > 0) {
        --skip;
        continue;
      }
      if (n.symbol.empty()) continue;
      if (n != cells_[i]) out.push_back(Update{x, y, &n});
      skip = static_cast<int>(display_width(n.symbol)) - 1;
    }
  }
  return out;
}

}  // namespace korvan::tui
