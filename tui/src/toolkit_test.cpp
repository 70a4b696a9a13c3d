// Table tests of the toolkit's pure parts: colour decision, layout, input
// parsing, text widths and the cell buffer.
#include <gtest/gtest.h>

#include <map>

#include "tui/src/buffer.hpp"
#include "tui/src/colors.hpp"
#include "tui/src/input.hpp"
#include "tui/src/layout.hpp"
#include "tui/src/text.hpp"
#include "tui/src/widgets.hpp"

namespace korvan::tui::toolkit_test {
namespace {

TEST(ColorsEnabled, FirstApplicableRuleDecides) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Env env;
    bool want;
  } cases[] = {
      {"nothing set", {}, false},
      {"empty NO_COLOR beats FORCE_COLOR", {{"NO_COLOR", ""}, {"FORCE_COLOR", "1"}}, false},
      {"FORCE_COLOR=0 still forces", {{"FORCE_COLOR", "0"}, {"TERM", "dumb"}}, true},
      {"CI=false counts as set", {{"CI", "false"}}, true},
      {"dumb terminal", {{"TERM", "dumb"}}, false},
      {"DUMB is another name", {{"TERM", "DUMB"}}, true},
      {"trailing blank is another name", {{"TERM", "dumb "}}, true},
      {"ordinary terminal", {{"TERM", "xterm-256color"}}, true},
      {"empty TERM is set", {{"TERM", ""}}, true},
      {"NO_COLOR that is not UTF-8 is unset", {{"NO_COLOR", "\xff"}, {"TERM", "xterm"}}, true},
      {"TERM that is not UTF-8 is unset", {{"TERM", "xt\xc3"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto get = [&](const char* k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(colors_enabled(get), c.want);
  }
}

TEST(Layout, SharesSpareRoomAndShrinksFromTheBottom) {
  using C = Constraint;
  const std::vector<C> deploy = {C::length(3), C::length(5), C::min(6), C::min(4), C::length(1)};
  struct Case {
    std::string name;
    std::vector<C> constraints;
    std::uint16_t height;
    std::vector<std::uint16_t> want;
  } cases[] = {
      {"exact fit", deploy, 19, {3, 5, 6, 4, 1}},
      {"spare rows split among the growing areas", deploy, 40, {3, 5, 17, 14, 1}},
      {"odd spare row goes to the first", deploy, 20, {3, 5, 7, 4, 1}},
      {"short: growing areas give first, last first", deploy, 12, {3, 5, 3, 0, 1}},
      {"very short: fixed areas give last", deploy, 4, {3, 1, 0, 0, 0}},
      {"nothing", deploy, 0, {0, 0, 0, 0, 0}},
      {"fixed only leaves the rest unused", {C::length(2), C::length(3)}, 10, {2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rects = split(Rect{0, 2, 80, c.height}, Direction::Vertical, c.constraints);
    ASSERT_EQ(rects.size(), c.want.size());
    std::uint16_t y = 2;
    for (std::size_t i = 0; i < rects.size(); ++i) {
      EXPECT_EQ(rects[i].height, c.want[i]) << "area " << i;
      EXPECT_EQ(rects[i].y, y) << "area " << i;
      EXPECT_EQ(rects[i].width, 80);
      y = static_cast<std::uint16_t>(y + rects[i].height);
    }
  }
  // Columns with spacing: 2 + 1 + x + 1 + 14 ... across 60 columns.
  const std::vector<C> cols = {C::length(2), C::min(12), C::length(14), C::length(12), C::min(10)};
  const auto r = split(Rect{1, 0, 60, 1}, Direction::Horizontal, cols, 1);
  EXPECT_EQ(r[0].x, 1);
  EXPECT_EQ(r[1].x, 4);
  EXPECT_EQ(r[1].width + r[4].width, 60 - 4 - 2 - 14 - 12);
  EXPECT_EQ(r[4].x + r[4].width, 61);
}

TEST(InputParser, TurnsBytesIntoKeys) {
  using K = KeyCode;
  const std::uint8_t ctrl = key_mod::kControl;
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<KeyEvent> want;
  } cases[] = {
      {"Ctrl+C arrives as a key", "\x03", {{K::Char, U'c', ctrl}}},
      {"letters keep their case", "qQ", {{K::Char, U'q'}, {K::Char, U'Q'}}},
      {"lone escape", "\x1b", {{K::Esc}}},
      {"arrows, normal and application mode", "\x1b[A\x1bOB", {{K::Up}, {K::Down}}},
      {"pages, home and end",
       "\x1b[5~\x1b[6~\x1b[H\x1b[F\x1b[1~\x1b[4~",
       {{K::PageUp}, {K::PageDown}, {K::Home}, {K::End}, {K::Home}, {K::End}}},
      {"modified arrow", "\x1b[1;5A", {{K::Up, 0, ctrl}}},
      {"alt+letter", "\x1bq", {{K::Char, U'q', key_mod::kAlt}}},
      {"enter, tab, backspace", "\r\t\x7f", {{K::Enter}, {K::Tab}, {K::Backspace}}},
      {"UTF-8 character", "é", {{K::Char, U'é'}}},
      {"unknown sequence", "\x1b[99~x", {{K::Unknown}, {K::Char, U'x'}}},
      {"terminal's own key string", "\x1b[Z99", {{K::Home}, {K::Char, U'9'}}},
  };
  const InputParser parser({{"\x1b[Z9", K::Home}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = parser.parse(c.bytes);
    ASSERT_EQ(events.size(), c.want.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].key, c.want[i]) << "event " << i;
      EXPECT_EQ(events[i].type, c.want[i].code == K::Unknown ? Event::Type::Other : Event::Type::Key);
    }
  }
}

TEST(Text, WidthsAndCuts) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("✓▶✗■"), 4u);
  EXPECT_EQ(display_width("日本"), 4u);
  EXPECT_EQ(display_width("e\u0301"), 1u);
  EXPECT_EQ(first_chars("Container Supervisor", 15), "Container Super");
  EXPECT_EQ(first_chars("✓✓✓", 2), "✓✓");
  EXPECT_EQ(first_bytes("a✓", 3), "a");
  EXPECT_EQ(trim_start("  50%"), "50%");
}

std::string row(const Buffer& buf, std::uint16_t y) {
  std::string s;
  for (std::uint16_t x = buf.area().left(); x < buf.area().right(); ++x) s += buf.at(x, y).symbol;
  return s;
}

TEST(Buffer, WritesClipAndNeverCarryControlCharacters) {
  struct Case {
    std::string name;
    std::uint16_t x;
    std::string text;
    std::string want;
  } cases[] = {
      {"clipped at the right edge", 3, "abcdefgh", "   abcde"},
      {"escape sequences are drawn inert", 0, "a\x1b[2Jb", "a�[2Jb  "},
      {"wide characters take two cells", 0, "日本x", "日本x   "},
      {"a wide character that does not fit is left out", 6, "a日", "      a "},
      {"combining mark joins its character", 0, "e\u0301x", "e\u0301x      "},
      {"invalid UTF-8 shows a replacement", 0, "a\xffz", "a�z     "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buf(Rect{0, 0, 8, 1});
    buf.set_string(c.x, 0, c.text, {});
    EXPECT_EQ(row(buf, 0), c.want);
  }
  Buffer buf(Rect{0, 0, 8, 1});
  EXPECT_EQ(buf.set_string(0, 5, "x", {}), 0);  // outside: nothing, no crash
}

TEST(Buffer, DiffListsOnlyChangedCells) {
  Buffer a(Rect{0, 0, 6, 2});
  Buffer b(Rect{0, 0, 6, 2});
  b.set_string(1, 0, "ab", fg(Color::Red));
  b.set_string(0, 1, "日", {});
  auto d = a.diff(b);
  ASSERT_EQ(d.size(), 3u);  // a, b and the wide character once
  EXPECT_EQ(d[0].x, 1);
  EXPECT_EQ(d[2].cell->symbol, "日");
  a.set_string(1, 0, "ab", fg(Color::Red));
  a.set_string(0, 1, "日", {});
  EXPECT_TRUE(a.diff(b).empty());
  // Same symbol, new colour: changed.
  b.set_style(Rect{1, 0, 1, 1}, fg(Color::Blue));
  EXPECT_EQ(a.diff(b).size(), 1u);
}

TEST(Widgets, BlockTableAndParagraph) {
  Buffer buf(Rect{0, 0, 12, 4});
  Block{.title = " T ", .border_style = fg(Color::Blue)}.render(buf.area(), buf);
  EXPECT_EQ(row(buf, 0), "┌ T ───────┐");
  EXPECT_EQ(row(buf, 3), "└──────────┘");
  EXPECT_EQ(buf.at(2, 0).fg, Color::Blue);  // the title reads in the border colour
  Table t{.rows = {{Line("ab"), Line("cdefgh")}, {Line("x"), Line("y")}, {Line("hidden"), Line("")}},
          .widths = {Constraint::length(2), Constraint::min(3)}};
  t.render(Rect{1, 1, 10, 2}, buf);
  EXPECT_EQ(row(buf, 1), "│ab cdefgh │");
  EXPECT_EQ(row(buf, 2), "│x  y      │");
  Buffer p(Rect{0, 0, 5, 2});
  render_paragraph(Line("hello world"), fg(Color::Green), p.area(), p);
  EXPECT_EQ(row(p, 0), "hello");
  EXPECT_EQ(p.at(4, 1).fg, Color::Green);
}

TEST(Widgets, WrapKeepsWordsWhole) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string text;
    std::size_t width;
    V want;
  } cases[] = {
      {"fits", "Build failed: boom", 30, {"Build failed: boom"}},
      {"breaks at the last blank that fits", "aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"the blank at a break is dropped", "aaa    bbb", 5, {"aaa", "bbb"}},
      {"leading blanks of a line stay", "  indented text", 10, {"  indented", "text"}},
      {"line feeds start lines, empty ones kept", "one\n\n  two", 10, {"one", "", "  two"}},
      {"a word wider than the area is cut", "abcdefghij xy", 4, {"abcd", "efgh", "ij", "xy"}},
      {"wide characters count two columns", "日本語テキスト", 5, {"日本", "語テ", "キス", "ト"}},
      {"trailing blanks are dropped", "end   ", 4, {"end"}},
      {"zero width gives nothing", "abc", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wrap_text(c.text, c.width), c.want);
  }
  Buffer buf(Rect{0, 0, 6, 2});
  render_wrapped("one two three", fg(Color::Red), buf.area(), buf);
  EXPECT_EQ(row(buf, 0), "one   ");
  EXPECT_EQ(row(buf, 1), "two   ");  // "three" has no row left
  EXPECT_EQ(buf.at(5, 1).fg, Color::Red);
}

TEST(Widgets, CenteredLine) {
  struct Case {
    std::string text;
    std::uint16_t width;
    std::string want;
  } cases[] = {
      {"ab", 6, "  ab  "},
      {"ab", 7, "  ab   "},  // the odd column goes right
      {"abcdef", 4, "abcd"},
      {"✓ ok", 8, "  ✓ ok  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Buffer buf(Rect{0, 0, c.width, 1});
    render_centered(Line(c.text), fg(Color::DarkGray), buf.area(), buf);
    EXPECT_EQ(row(buf, 0), c.want);
    EXPECT_EQ(buf.at(0, 0).fg, Color::DarkGray);
  }
}

}  // namespace
}  // namespace korvan::tui::toolkit_test
