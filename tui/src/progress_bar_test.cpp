#include "tui/src/progress_bar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvan::tui {
namespace {

std::string bar(std::size_t full, std::size_t light) {
  std::string s;
  for (std::size_t i = 0; i < full; ++i) s += "█";
  for (std::size_t i = 0; i < light; ++i) s += "░";
  return s;
}

// The cells of one row as text.
std::string row(const Buffer& buf, std::uint16_t y) {
  std::string s;
  for (std::uint16_t x = buf.area().left(); x < buf.area().right(); ++x) s += buf.at(x, y).symbol;
  return s;
}

TEST(ProgressBarText, FillsByRoundedRatio) {
  struct Case {
    std::size_t width;
    double ratio;
    std::string want;
  } cases[] = {
      {10, 0.25, bar(3, 7)},  // 2.5 rounds away from zero
      {5, 0.5, bar(3, 2)},
      {4, 1.7, bar(4, 0)},  // above 1 fills the bar, never more
      {0, 0.5, ""},
      {6, std::nan(""), bar(0, 6)},
      {6, -0.5, bar(0, 6)},
      {6, std::numeric_limits<double>::infinity(), bar(6, 0)},
      {10, 0.66666, bar(7, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " " << c.ratio);
    EXPECT_EQ(progress_bar_text(c.width, c.ratio), c.want);
  }
}

TEST(ProgressBar, TextHasSuffixForLabelAndPercentage) {
  struct Case {
    std::uint64_t current, total;
    std::optional<std::string> label;
    bool pct;
    std::string want;
  } cases[] = {
      {6, 10, std::nullopt, true, bar(6, 4) + " 60%"},
      {0, 0, std::nullopt, true, bar(0, 10) + " 0%"},
      {5, 3, std::nullopt, true, bar(10, 0) + " 100%"},
      {2, 3, std::nullopt, true, bar(7, 3) + " 66%"},
      {999, 1000, std::nullopt, true, bar(10, 0) + " 99%"},
      {1, 2, std::string("layers"), true, bar(5, 5) + " layers 50%"},
      {1, 2, std::string("layers"), false, bar(5, 5) + " layers"},
      {1, 2, std::nullopt, false, bar(5, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ProgressBar b{.label = c.label, .current = c.current, .total = c.total, .show_percentage = c.pct};
    EXPECT_EQ(b.render_text(10), c.want);
  }
}

TEST(ProgressBar, RenderPlacesBarAndSuffixInArea) {
  const ProgressBar half{.style = fg(Color::Cyan), .label_style = fg(Color::White), .current = 1, .total = 2,
                         .show_percentage = true};
  struct Case {
    std::string name;
    Rect area;
    std::string want_row;  // row 0 of a 14-column buffer
  } cases[] = {
      {"bar then suffix", {1, 0, 12, 1}, " " + bar(4, 4) + " 50% "},
      {"too narrow for a bar: suffix without its blank", {1, 0, 8, 1}, " 50%          "},
      {"narrower than 3 columns draws nothing", {1, 0, 2, 1}, "              "},
      {"no rows draws nothing", {1, 0, 12, 0}, "              "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buf(Rect{0, 0, 14, 1});
    half.render(c.area, buf);
    EXPECT_EQ(row(buf, 0), c.want_row);
  }
  Buffer buf(Rect{0, 0, 14, 1});
  half.render(Rect{1, 0, 12, 1}, buf);
  EXPECT_EQ(buf.at(1, 0).fg, Color::Cyan);
  EXPECT_EQ(buf.at(9, 0).fg, Color::White);
  EXPECT_EQ(buf.at(13, 0).fg, Color::Reset);
  // The short form colours the whole area, also where there is no text.
  Buffer narrow(Rect{0, 0, 14, 1});
  half.render(Rect{1, 0, 8, 1}, narrow);
  EXPECT_EQ(narrow.at(8, 0).fg, Color::White);
  EXPECT_EQ(narrow.at(9, 0).fg, Color::Reset);
}

}  // namespace
}  // namespace korvan::tui
