#pragma once
// The basic widgets: styled lines, paragraphs, bordered blocks and tables.
// Each is drawn into a rectangle of a buffer, clipped to it, and keeps no
// state between frames.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tui/src/buffer.hpp"
#include "tui/src/layout.hpp"
#include "tui/src/style.hpp"

namespace korvan::tui {

struct Span {
  std::string text;
  Style style;
};

// One line of text made of styled pieces.
struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::string text, Style style = {}) { spans.push_back(Span{std::move(text), style}); }  // NOLINT
  Line(std::vector<Span> s) : spans(std::move(s)) {}                                           // NOLINT
};

// Writes `line` from (x, y) in at most `max_width` columns, each span's style
// laid over `base`. Returns the column after the last one written.
std::uint16_t draw_line(Buffer& buf, std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width,
                        const Style& base = {});

// Lines drawn from the area's top-left corner, one per row, cut at the right
// edge (no wrapping). `style` colours the whole area first, so it shows also
// where there is no text.
void render_paragraph(std::span<const Line> lines, const Style& style, const Rect& area, Buffer& buf);
void render_paragraph(const Line& line, const Style& style, const Rect& area, Buffer& buf);
// One line centred on the area's top row (an odd spare column goes to the
// right), cut at the area's width when it is wider.
void render_centered(const Line& line, const Style& style, const Rect& area, Buffer& buf);

// `text` word-wrapped to the area's width, one row per wrapped line from the
// top, rows that do not fit left out. Line feeds start a new line; a line
// breaks at the last blank that fits, and a word wider than the area is cut
// at a character boundary. Leading blanks of the text's own lines are kept;
// the blanks at which a line was broken are dropped.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);
void render_wrapped(std::string_view text, const Style& style, const Rect& area, Buffer& buf);

// A block with all four borders in plain lines and a title at the left of the
// top border. The title takes the border's colour unless its style sets one.
struct Block {
  std::string title;
  Style border_style{};
  Style title_style{};

  // The area inside the borders.
  static Rect inner(const Rect& area) { return area.inner(1); }
  void render(const Rect& area, Buffer& buf) const;
};

// A table without header: one row per entry, columns laid out by
// `widths` with `column_spacing` blank columns between neighbours. Rows that
// do not fit the area are not drawn.
struct Table {
  std::vector<std::vector<Line>> rows{};
  std::vector<Constraint> widths{};
  std::uint16_t column_spacing = 1;

  void render(const Rect& area, Buffer& buf) const;
};

}  // namespace korvan::tui
