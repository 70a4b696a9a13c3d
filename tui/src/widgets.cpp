#include "tui/src/widgets.hpp"

#include <algorithm>

#include "core/src/utf8.hpp"
#include "tui/src/text.hpp"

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

void render_centered(const Line& line, const Style& style, const Rect& area, Buffer& buf) {
  if (area.is_empty()) return;
  buf.set_style(area, style);
  std::size_t width = 0;
  for (const Span& span : line.spans) width += display_width(span.text);
  const std::size_t x = width < area.width ? (area.width - width) / 2 : 0;
  draw_line(buf, static_cast<std::uint16_t>(area.x + x), area.y, line, area.width - x, style);
}

namespace {

// Appends the longest prefix of `word` that fits into `room` columns to
// `out`, returns the rest. At least one character is taken when `room` is
// positive, so a wrap always makes progress.
std::string_view take_columns(std::string_view word, std::size_t room, std::string& out, std::size_t& used) {
  std::size_t i = 0;
  while (i < word.size()) {
    std::size_t next = i;
    const auto w = static_cast<std::size_t>(char_width(core::decode_utf8_lossy(word, next)));
    if (used + w > room && (i > 0 || used > 0)) break;
    used += w;
    i = next;
  }
  out.append(word.substr(0, i));
  return word.substr(i);
}

void wrap_one_line(std::string_view line, std::size_t width, std::vector<std::string>& out) {
  std::string cur;
  std::size_t used = 0;
  bool continuation = false;  // cur follows a break: blanks before its first word are dropped
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t word_start = std::min(line.find_first_not_of(' ', pos), line.size());
    std::string_view gap = line.substr(pos, word_start - pos);
    const std::size_t word_end = std::min(line.find(' ', word_start), line.size());
    std::string_view word = line.substr(word_start, word_end - word_start);
    pos = word_end;
    if (word.empty()) break;  // trailing blanks
    if (continuation && cur.empty()) gap = {};
    const std::size_t gap_w = gap.size();
    const std::size_t word_w = display_width(word);
    if (used + gap_w + word_w <= width) {
      cur.append(gap);
      cur.append(word);
      used += gap_w + word_w;
      continue;
    }
    if (!cur.empty() && word_w <= width) {
      // The word fits on a line of its own: break before it.
      out.push_back(std::move(cur));
      cur.clear();
      used = 0;
      continuation = true;
      cur.append(word);
      used = word_w;
      continue;
    }
    // The blanks that still fit stay; a word too wide for any line is cut.
    if (used + gap_w <= width) {
      cur.append(gap);
      used += gap_w;
    }
    while (!word.empty()) {
      const std::string_view rest = take_columns(word, width, cur, used);
      if (rest.size() == word.size() || !rest.empty()) {
        // The line is full (or could take nothing more): the rest goes on.
        out.push_back(std::move(cur));
        cur.clear();
        used = 0;
        continuation = true;
      }
      word = rest;
    }
  }
  out.push_back(std::move(cur));
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  std::vector<std::string> out;
  if (width == 0) return out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    wrap_one_line(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos), width, out);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

void render_wrapped(std::string_view text, const Style& style, const Rect& area, Buffer& buf) {
  if (area.is_empty()) return;
  std::vector<Line> lines;
  for (auto& l : wrap_text(text, area.width)) {
    if (lines.size() >= area.height) break;
    lines.emplace_back(std::move(l));
  }
  render_paragraph(lines, style, area, buf);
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
