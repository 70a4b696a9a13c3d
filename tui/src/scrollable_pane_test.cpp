#include "tui/src/scrollable_pane.hpp"

#include <gtest/gtest.h>

namespace korvan::tui::scrollable_pane_test {
namespace {

std::string row(const Buffer& buf, std::uint16_t y) {
  std::string s;
  for (std::uint16_t x = buf.area().left(); x < buf.area().right(); ++x) s += buf.at(x, y).symbol;
  return s;
}

ScrollablePane numbered(std::size_t n, std::size_t scroll) {
  return ScrollablePane{.title = "Logs",
                        .line_count = n,
                        .line = [](std::size_t i) { return PaneLine{std::nullopt, "line " + std::to_string(i), Color::Green}; },
                        .scroll = scroll,
                        .empty_text = "No log output yet"};
}

TEST(ScrollablePane, WindowAndIndicatorFollowTheOffset) {
  struct Case {
    std::size_t lines, scroll;
    std::size_t first_shown;
    std::string indicator;  // "" when none
  } cases[] = {
      {25, 25, 15, " 100% "},  // offset past the end is clamped to the last full window
      {25, 0, 0, " 40% "},
      {25, 7, 7, " 68% "},
      {3, 2, 0, ""},  // everything fits: no scrolling, no indicator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines, offset " << c.scroll);
    Buffer buf(Rect{0, 0, 30, 12});  // 10 inner rows, 28 inner columns
    numbered(c.lines, c.scroll).render(buf.area(), buf);
    EXPECT_EQ(row(buf, 0).substr(0, 12), "┌ Logs ─");
    EXPECT_EQ(row(buf, 1).substr(3, 8), "line " + std::to_string(c.first_shown) + (c.first_shown < 10 ? "  " : " "));
    const std::string last = row(buf, 10);
    if (c.indicator.empty()) {
      EXPECT_EQ(last.find('%'), std::string::npos);
    } else {
      // Ends one column before the inner area's right edge (column 28).
      const std::size_t start = 28 - c.indicator.size();
      std::string drawn;
      for (std::size_t x = start; x < 28; ++x) drawn += buf.at(static_cast<std::uint16_t>(x), 10).symbol;
      EXPECT_EQ(drawn, c.indicator);
      EXPECT_EQ(buf.at(static_cast<std::uint16_t>(start), 10).fg, Color::Black);
      EXPECT_EQ(buf.at(static_cast<std::uint16_t>(start), 10).bg, Color::DarkGray);
      EXPECT_EQ(buf.at(28, 10).bg, Color::Reset);
    }
  }
}

TEST(ScrollablePane, CutsLongTextToTheRoom) {
  struct Case {
    std::string name;
    std::uint16_t inner_width;
    std::optional<std::string> prefix;
    std::string text;
    std::string want;  // the inner row, trailing blanks kept
  } cases[] = {
      {"room 10 keeps 7 bytes and dots", 10, std::nullopt, "abcdefghijklmnop", "abcdefg..."},
      {"room 3 keeps 3 bytes, no dots", 10, std::string("[INFO] "), "abcdefghijklmnop", "[INFO] abc"},
      {"fits whole", 10, std::nullopt, "short", "short     "},
      {"prefix as wide as the area hides the text", 7, std::string("[INFO] "), "abc", "[INFO] "},
      {"prefix wider than the area is cut", 5, std::string("[ERROR] "), "abc", "[ERRO"},
      {"a cut never splits a character", 6, std::nullopt, "ab✓✓✓", "ab... "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buf(Rect{0, 0, static_cast<std::uint16_t>(c.inner_width + 2), 3});
    ScrollablePane pane{.title = "Logs",
                        .line_count = 1,
                        .line = [&](std::size_t) { return PaneLine{c.prefix, c.text, Color::Yellow}; },
                        .empty_text = "none"};
    pane.render(buf.area(), buf);
    EXPECT_EQ(row(buf, 1), "│" + c.want + "│");
  }
}

TEST(ScrollablePane, StylesPrefixTextAndEmptyState) {
  Buffer buf(Rect{0, 0, 30, 3});
  ScrollablePane pane{.title = "Logs",
                      .line_count = 1,
                      .line = [](std::size_t) { return PaneLine{std::string("[WARN] "), "disk", Color::Yellow}; },
                      .empty_text = "none"};
  pane.render(buf.area(), buf);
  EXPECT_EQ(buf.at(0, 0).fg, Color::DarkGray);
  EXPECT_EQ(buf.at(1, 1).fg, Color::Yellow);
  EXPECT_TRUE(buf.at(1, 1).modifier & mod::kBold);
  EXPECT_EQ(buf.at(8, 1).fg, Color::Yellow);
  EXPECT_FALSE(buf.at(8, 1).modifier & mod::kBold);

  Buffer empty(Rect{0, 0, 30, 4});
  numbered(0, 0).render(empty.area(), empty);
  EXPECT_EQ(row(empty, 1).substr(3, 17), "No log output yet");
  EXPECT_EQ(empty.at(1, 1).fg, Color::DarkGray);
  EXPECT_TRUE(empty.at(1, 1).modifier & mod::kItalic);

  // Areas without room draw nothing or only the border.
  Buffer tiny(Rect{0, 0, 2, 2});
  numbered(5, 0).render(tiny.area(), tiny);
  EXPECT_EQ(row(tiny, 0), "┌┐");
  Buffer none(Rect{0, 0, 5, 5});
  numbered(5, 0).render(Rect{0, 0, 5, 0}, none);
  EXPECT_EQ(row(none, 0), "     ");
}

}  // namespace
}  // namespace korvan::tui::scrollable_pane_test
