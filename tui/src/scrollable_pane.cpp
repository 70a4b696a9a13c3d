#include "tui/src/scrollable_pane.hpp"

#include <algorithm>

#include "tui/src/text.hpp"
#include "tui/src/widgets.hpp"

namespace korvan::tui {

void ScrollablePane::render(const Rect& area, Buffer& buf) const {
  if (area.is_empty()) return;
  Block{.title = " " + title + " ", .border_style = fg(Color::DarkGray)}.render(area, buf);
  const Rect inner = Block::inner(area);
  if (inner.is_empty()) return;

  if (line_count == 0) {
    render_paragraph(Line(empty_text), Style{.fg = Color::DarkGray, .add_modifier = mod::kItalic}, inner, buf);
    return;
  }

  const std::size_t n = line_count;
  const std::size_t h = inner.height;
  const std::size_t start = std::min(scroll, n > h ? n - h : 0);
  const std::size_t end = std::min(n, start + h);
  const std::size_t width = inner.width;
  for (std::size_t i = start; i < end; ++i) {
    const auto y = static_cast<std::uint16_t>(inner.y + (i - start));
    const PaneLine l = line(i);
    std::size_t used = 0;
    if (l.prefix) {
      const std::uint16_t after = buf.set_stringn(inner.x, y, *l.prefix, width, fg_bold(l.color));
      used = static_cast<std::size_t>(after - inner.x);
      if (l.prefix->size() >= width) continue;
    }
    const std::size_t room = width - used;
    std::string shown;
    if (l.text.size() <= room) {
      shown = l.text;
    } else if (room > 3) {
      shown = std::string(first_bytes(l.text, room - 3)) + "...";
    } else {
      shown = std::string(first_bytes(l.text, room));
    }
    buf.set_stringn(static_cast<std::uint16_t>(inner.x + used), y, shown, room, fg(l.color));
  }

  if (n > h) {
    const auto pct = static_cast<std::size_t>(static_cast<double>(end) * 100.0 / static_cast<double>(n));
    const std::string text = " " + std::to_string(pct) + "% ";
    const std::size_t stop = inner.right() - 1u;
    const std::size_t x = std::max<std::size_t>(inner.x, stop > text.size() ? stop - text.size() : 0);
    buf.set_stringn(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(inner.bottom() - 1), text,
                    inner.right() - x, Style{.fg = Color::Black, .bg = Color::DarkGray});
  }
}

}  // namespace korvan::tui
