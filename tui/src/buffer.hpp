#pragma once
// A rectangle of styled cells: what one frame draws. The terminal keeps two
// (the frame being drawn and the one on screen) and writes only the cells that
// differ.
//
// Writes are clipped at the buffer's edges and never fail: a position outside
// the buffer draws nothing. A wide character takes two cells; the second holds
// the empty symbol and is skipped when the terminal is written.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tui/src/style.hpp"

namespace korvan::tui {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  std::uint16_t left() const { return x; }
  std::uint16_t top() const { return y; }
  // One past the last column / row, saturated at the coordinate range.
  std::uint16_t right() const;
  std::uint16_t bottom() const;
  bool is_empty() const { return width == 0 || height == 0; }
  std::size_t area() const { return std::size_t{width} * height; }
  // The rectangle shrunk by `margin` on every side (empty when too small).
  Rect inner(std::uint16_t margin) const;
  Rect intersection(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

class Buffer {
 public:
  Buffer() = default;
  // A buffer of blank cells covering `area`.
  explicit Buffer(Rect area);

  const Rect& area() const { return area_; }
  // The cell at absolute position (x, y); the position must lie in area().
  Cell& at(std::uint16_t x, std::uint16_t y);
  const Cell& at(std::uint16_t x, std::uint16_t y) const;
  bool contains(std::uint16_t x, std::uint16_t y) const;

  // Writes `text` from (x, y) rightwards with `style`, using at most
  // `max_width` columns and never past the buffer's right edge. Returns the
  // column after the last one written.
  std::uint16_t set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                            const Style& style);
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style);
  // Lays `style` over every cell of `rect` (clipped to the buffer).
  void set_style(const Rect& rect, const Style& style);

  // Every cell blank again; the area stays.
  void reset();
  // New area, all cells blank.
  void resize(Rect area);

  struct Update {
    std::uint16_t x;
    std::uint16_t y;
    const Cell* cell;
  };
  // The cells of `next` that differ from this buffer, in row order; both
  // buffers must have the same area. Second halves of wide characters are left
  // out: the terminal fills them when it writes the first half.
  std::vector<Update> diff(const Buffer& next) const;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const;
  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace korvan::tui
