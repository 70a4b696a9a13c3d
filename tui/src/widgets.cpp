#include "tui/src/widgets.hpp"

#include <algorithm>

namespace korvan::tui {

std::uint16_t draw_line(Buffer& buf, std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width,
                        const Style& base) {
  std::uint16_t col = x;
  for (const Span& span : line.spans) {
    const std::size_t used = std::size_t{col} - x;
    if (used >= max_width) break;
    col = buf.set_stringn(col, y, span.text, max_width - used, base.patch(span.style));
  }
  return col;
}

void render_paragraph(std::span<const Line> lines, const Style& style, const Rect& area, Buffer& buf) {
  if (area.is_empty()) return;
  buf.set_style(area, style);
  std::uint16_t y = area.top();
  for (const Line& line : lines) {
    if (y >= area.bottom()) break;
    draw_line(buf, area.left(), y, line, area.width, style);
    ++y;
  }
}

void render_paragraph(const Line& line, const Style& style, const Rect& area, Buffer& buf) {
  render_paragraph(std::span<const Line>(&line, 1), style, area, buf);
}

void Block::render(const Rect& area, Buffer& buf) const {
  const Rect r = area.intersection(buf.area());
  if (r.is_empty()) return;
  const std::uint16_t x1 = r.left();
  const std::uint16_t y1 = r.top();
  const std::uint16_t x2 = static_cast<std::uint16_t>(r.right() - 1);
  const std::uint16_t y2 = static_cast<std::uint16_t>(r.bottom() - 1);
  auto put = [&](std::uint16_t x, std::uint16_t y, const char* symbol) {
    Cell& c = buf.at(x, y);
    c.symbol = symbol;
    c.set_style(border_style);
  };
  for (std::uint16_t x = x1; x <= x2; ++x) {
    put(x, y1, "─");
    put(x, y2, "─");
  }
  for (std::uint16_t y = y1; y <= y2; ++y) {
    put(x1, y, "│");
    put(x2, y, "│");
  }
  put(x1, y1, "┌");
  put(x2, y1, "┐");
  put(x1, y2, "└");
  put(x2, y2, "┘");
  // The title sits between the corners; its cells keep the border's style
  // underneath, so an unstyled title reads in the border colour.
  if (!title.empty() && r.width > 2) buf.set_stringn(static_cast<std::uint16_t>(x1 + 1), y1, title, r.width - 2u, title_style);
}

void Table::render(const Rect& area, Buffer& buf) const {
  if (area.is_empty() || widths.empty()) return;
  const Rect row_area{area.x, area.y, area.width, 1};
  const std::vector<Rect> columns = split(row_area, Direction::Horizontal, widths, column_spacing);
  std::uint16_t y = area.top();
  for (const auto& row : rows) {
    if (y >= area.bottom()) break;
    for (std::size_t c = 0; c < row.size() && c < columns.size(); ++c) {
      if (columns[c].width == 0) continue;
      draw_line(buf, columns[c].x, y, row[c], columns[c].width);
    }
    ++y;
  }
}

}  // namespace korvan::tui
