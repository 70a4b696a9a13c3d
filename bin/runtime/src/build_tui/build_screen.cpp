#include "bin/runtime/src/build_tui/build_screen.hpp"

#include <algorithm>
#include <string>

#include "tui/src/layout.hpp"
#include "tui/src/progress_bar.hpp"
#include "tui/src/scrollable_pane.hpp"
#include "tui/src/text.hpp"
#include "tui/src/widgets.hpp"

namespace korvan::cli {
namespace {

using tui::Color;
using tui::Constraint;
using tui::Line;
using tui::Rect;
using tui::Style;

constexpr std::string_view kCachedTag = " [cached]";
constexpr std::size_t kCachedWidth = kCachedTag.size();

struct Look {
  const char* marker;
  Style marker_style;
  Style text_style;
};

Look look_of(InstructionState state) {
  switch (state) {
    case InstructionState::Pending: return {"○", tui::fg(Color::DarkGray), tui::fg(Color::DarkGray)};
    case InstructionState::Running: return {"▶", tui::fg_bold(Color::Yellow), tui::fg_bold(Color::Yellow)};
    case InstructionState::Complete: return {"✓", tui::fg(Color::Green), tui::fg(Color::White)};
    case InstructionState::Failed: return {"✗", tui::fg(Color::Red), tui::fg(Color::Red)};
  }
  return {" ", {}, {}};
}

// Red once failed, green once built, `running` while under way.
Color outcome_color(const BuildView& v, Color running) {
  if (v.error) return Color::Red;
  if (v.complete) return Color::Green;
  return running;
}

void draw_header(const BuildView& v, const Rect& area, tui::Buffer& buf) {
  tui::Block{.title = " Build Progress ", .border_style = tui::fg(outcome_color(v, Color::Blue))}.render(area, buf);
  const Rect inner = tui::Block::inner(area);
  const Constraint rows[] = {Constraint::length(1), Constraint::length(1)};
  const auto r = tui::split(inner, tui::Direction::Vertical, rows);
  tui::render_paragraph(Line(v.stage_line()), tui::fg(outcome_color(v, Color::Cyan)), r[0], buf);
  const std::size_t done = v.done_instructions();
  const std::size_t total = std::max<std::size_t>(v.total_instructions(), 1);
  const tui::ProgressBar bar{.label = std::to_string(done) + "/" + std::to_string(total) + " instructions",
                             .style = tui::fg(Color::Cyan),
                             .label_style = tui::fg(Color::White),
                             .current = done,
                             .total = total};
  bar.render(r[1], buf);
}

void draw_stage(const BuildView& v, const Rect& area, tui::Buffer& buf) {
  const bool exists = v.current_stage < v.stages.size();
  std::string title = " Instructions ";
  if (exists) {
    const StageInfo& s = v.stages[v.current_stage];
    title = s.name ? " Stage: " + *s.name + " " : " Stage " + std::to_string(v.current_stage + 1) + " ";
  }
  tui::Block{.title = title, .border_style = tui::fg(Color::DarkGray)}.render(area, buf);
  const Rect inner = tui::Block::inner(area);
  if (!exists) {
    tui::render_paragraph(Line("Waiting for build to start..."), tui::fg(Color::DarkGray), inner, buf);
    return;
  }
  InstructionList{.instructions = v.stages[v.current_stage].instructions, .current = v.current_instruction}.render(
      inner, buf);
}

void draw_output(const BuildView& v, const Rect& area, tui::Buffer& buf) {
  if (v.error || v.image) {
    tui::Block{.title = " Output ", .border_style = tui::fg(Color::DarkGray)}.render(area, buf);
    const Rect inner = tui::Block::inner(area);
    if (v.error) {
      tui::render_wrapped("Build failed: " + *v.error, tui::fg(Color::Red), inner, buf);
    } else {
      const Line lines[] = {Line("Build complete!"), Line(""), Line("Image: " + *v.image)};
      tui::render_paragraph(lines, tui::fg(Color::Green), inner, buf);
    }
    return;
  }
  tui::ScrollablePane{.title = "Output",
                      .line_count = v.output.size(),
                      .line =
                          [&v](std::size_t i) {
                            const OutputLine& l = v.output[i];
                            return tui::PaneLine{std::nullopt, l.text, l.is_stderr ? Color::Yellow : Color::White};
                          },
                      .scroll = v.scroll_offset,
                      .empty_text = "Waiting for output..."}
      .render(area, buf);
}

void draw_footer(const BuildView& v, const Rect& area, tui::Buffer& buf) {
  const char* text = v.complete ? "Press 'q' to exit" : "q: quit | arrows/jk: scroll | PgUp/PgDn: page";
  tui::render_centered(Line(text), tui::fg(Color::DarkGray), area, buf);
}

}  // namespace

void InstructionList::render(const Rect& area, tui::Buffer& buf) const {
  if (area.height == 0) return;
  const std::size_t count = instructions.size();
  const std::size_t height = area.height;
  std::size_t first = 0;
  if (count > height) {
    const std::size_t half = height / 2;
    if (current < half) {
      first = 0;
    } else if (current + half >= count) {
      first = count - height;
    } else {
      first = current - half;
    }
  }
  const std::size_t last = std::min(count, first + height);  // one past the last shown
  const std::size_t budget = area.width > 2 ? area.width - 2u : 0;
  for (std::size_t i = first; i < last; ++i) {
    const InstructionInfo& ins = instructions[i];
    const auto y = static_cast<std::uint16_t>(area.y + (i - first));
    const Look look = look_of(ins.state);
    buf.set_stringn(area.x, y, look.marker, area.width, look.marker_style);
    if (area.width <= 2) continue;
    // Cut by bytes, never inside a character, never over the budget.
    std::string shown = ins.text;
    if (shown.size() > budget) shown = budget >= 4 ? std::string(tui::first_bytes(ins.text, budget - 3)) + "..." : "...";
    const auto text_x = static_cast<std::uint16_t>(area.x + 2);
    const std::uint16_t end = buf.set_stringn(text_x, y, shown, area.width - 2u, look.text_style);
    if (ins.state != InstructionState::Complete || !ins.cached || area.width < kCachedWidth) continue;
    std::size_t tag_x = end;
    if (tag_x + kCachedWidth > area.right()) tag_x = area.right() - kCachedWidth;
    buf.set_stringn(static_cast<std::uint16_t>(tag_x), y, kCachedTag, kCachedWidth,
                    Style{.fg = Color::Cyan, .add_modifier = tui::mod::kDim});
  }
  if (count > height) {
    const std::string counter = "(" + std::to_string(last) + "/" + std::to_string(count) + ")";
    const std::size_t w = counter.size();
    const std::size_t x = area.width > w ? area.right() - w : area.x;
    buf.set_stringn(static_cast<std::uint16_t>(x), area.y, counter, area.right() - x, tui::fg(Color::DarkGray));
  }
}

void draw_build_view(const BuildView& view, const Rect& area, tui::Buffer& buf) {
  const Constraint rows[] = {Constraint::length(4), Constraint::min(6), Constraint::min(8), Constraint::length(1)};
  const auto r = tui::split(area, tui::Direction::Vertical, rows);
  draw_header(view, r[0], buf);
  draw_stage(view, r[1], buf);
  draw_output(view, r[2], buf);
  draw_footer(view, r[3], buf);
}

}  // namespace korvan::cli
