// The build view drawn on a real pseudo-terminal and read back through a
// terminal emulator (texts, colours, attributes per state and size), and the
// instruction list's window, cuts and marks drawn into a cell buffer.
#include "bin/runtime/src/build_tui/build_screen.hpp"

#include <gtest/gtest.h>

#include "testing/src/terminal_view_harness.hpp"
#include "testing/src/vterm_screen.hpp"
#include "tui/src/terminal.hpp"
#include "tui/src/text.hpp"

namespace korvan::cli {
namespace {

namespace ev = builder::event;
using builder::BuildEvent;
using korvan::testing::VtermScreen;

using namespace korvan::testing::palette;
const std::string kHints = "q: quit | arrows/jk: scroll | PgUp/PgDn: page";

BuildView fold(const std::vector<BuildEvent>& events) {
  BuildView v;
  for (const auto& e : events) v.apply(e);
  return v;
}

using Shown = korvan::testing::ShownFrame;

Shown show(const BuildView& view, int rows = 24, int cols = 80) {
  return korvan::testing::show_frame(rows, cols,
                                     [&](tui::Frame& f) { draw_build_view(view, f.area(), f.buffer()); });
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

int centred(const std::string& text, int cols) { return (cols - static_cast<int>(text.size())) / 2; }

const std::vector<BuildEvent> kBuilding = {
    ev::StageStarted{0, std::string("builder"), "debian:12"},
    ev::InstructionStarted{0, 0, "Workdir(\"/src\")"},
    ev::InstructionComplete{0, 0, true},
    ev::InstructionStarted{0, 1, "Copy(a.txt)"},
    ev::InstructionComplete{0, 1, false},
    ev::InstructionStarted{0, 2, "Run(make)"},
    ev::Output{"compiling", false},
    ev::Output{"warning: unused", true},
};

TEST(BuildScreen, BeforeAnyEvent) {
  auto s = show(BuildView());
  EXPECT_EQ(s->text(0, 0, 18), "┌ Build Progress ─");
  EXPECT_EQ(s->text(0, 79, 1), "┐");
  EXPECT_EQ(s->cell(0, 0).fg, kBlue);
  EXPECT_EQ(s->cell(0, 3).fg, kBlue);  // the title in the border's colour
  EXPECT_EQ(s->text(1, 1, 16), "Initializing... ");
  EXPECT_EQ(s->cell(1, 1).fg, kCyan);
  // 78 inner columns: 61 bar cells, then " 0/1 instructions".
  EXPECT_EQ(s->text(2, 1, 61), repeat("░", 61));
  EXPECT_EQ(s->cell(2, 1).fg, kCyan);
  EXPECT_EQ(s->text(2, 62, 17), " 0/1 instructions");
  EXPECT_EQ(s->cell(2, 63).fg, kWhite);
  EXPECT_EQ(s->text(3, 0, 2), "└─");
  // Stage area: rows 4..12 (6 rows and 3 of the 5 spare).
  EXPECT_EQ(s->text(4, 0, 16), "┌ Instructions ─");
  EXPECT_EQ(s->cell(4, 0).fg, kDarkGray);
  EXPECT_EQ(s->text(5, 1, 29), "Waiting for build to start...");
  EXPECT_EQ(s->cell(5, 1).fg, kDarkGray);
  EXPECT_EQ(s->text(12, 0, 1), "└");
  // Output area: rows 13..22.
  EXPECT_EQ(s->text(13, 0, 10), "┌ Output ─");
  EXPECT_EQ(s->cell(13, 0).fg, kDarkGray);
  EXPECT_EQ(s->text(14, 1, 20), "Waiting for output..");
  EXPECT_TRUE(s->cell(14, 1).italic);
  EXPECT_EQ(s->cell(14, 1).fg, kDarkGray);
  EXPECT_EQ(s->text(22, 0, 1), "└");
  // Footer, centred.
  EXPECT_EQ(s->text(23, centred(kHints, 80), static_cast<int>(kHints.size())), kHints);
  EXPECT_EQ(s->cell(23, centred(kHints, 80)).fg, kDarkGray);
  EXPECT_EQ(s->text(23, 0, centred(kHints, 80)), std::string(static_cast<std::size_t>(centred(kHints, 80)), ' '));
  EXPECT_FALSE(s->is_cursor_visible());
}

TEST(BuildScreen, WhileBuilding) {
  auto s = show(fold(kBuilding));
  EXPECT_EQ(s->cell(0, 0).fg, kBlue);
  EXPECT_EQ(s->text(1, 1, 32), "Stage 1/1: builder (debian:12)  ");
  EXPECT_EQ(s->cell(1, 1).fg, kCyan);
  // 2 of 3 done: round(2/3 × 61) = 41 full cells.
  EXPECT_EQ(s->text(2, 1, 61), repeat("█", 41) + repeat("░", 20));
  EXPECT_EQ(s->text(2, 62, 17), " 2/3 instructions");
  EXPECT_EQ(s->text(4, 0, 18), "┌ Stage: builder ─");
  struct Row {
    int row;
    std::string text;
    int marker_fg, text_fg;
    bool bold;
  } rows[] = {
      {5, "✓ Workdir(\"/src\") [cached]", kGreen, kWhite, false},
      {6, "✓ Copy(a.txt)  ", kGreen, kWhite, false},
      {7, "▶ Run(make)  ", kYellow, kYellow, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(s->text(r.row, 1, static_cast<int>(tui::display_width(r.text))), r.text);
    EXPECT_EQ(s->cell(r.row, 1).fg, r.marker_fg);
    EXPECT_EQ(s->cell(r.row, 3).fg, r.text_fg);
    EXPECT_EQ(s->cell(r.row, 1).bold, r.bold);
    EXPECT_EQ(s->cell(r.row, 3).bold, r.bold);
  }
  EXPECT_EQ(s->cell(5, 20).fg, kCyan);  // " [cached]"
  EXPECT_EQ(s->text(8, 1, 10), "          ");
  EXPECT_EQ(s->text(14, 1, 10), "compiling ");
  EXPECT_EQ(s->cell(14, 1).fg, kWhite);
  EXPECT_EQ(s->text(15, 1, 16), "warning: unused ");
  EXPECT_EQ(s->cell(15, 1).fg, kYellow);
  EXPECT_EQ(s->text(23, centred(kHints, 80), static_cast<int>(kHints.size())), kHints);
}

TEST(BuildScreen, StageTitles) {
  struct Case {
    std::vector<BuildEvent> events;
    std::string title;
  } cases[] = {
      {{ev::StageStarted{0, std::string("web"), "a"}}, "┌ Stage: web ─"},
      {{ev::StageStarted{1, std::nullopt, "a"}}, "┌ Stage 2 ─"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto s = show(fold(c.events));
    EXPECT_EQ(s->text(4, 0, static_cast<int>(tui::display_width(c.title))), c.title);
    // A stage without instructions shows an empty list, not the waiting text.
    EXPECT_EQ(s->text(5, 1, 10), "          ");
  }
}

TEST(BuildScreen, CompleteShowsTheImage) {
  auto events = kBuilding;
  events.push_back(ev::InstructionComplete{0, 2, false});
  events.push_back(ev::BuildComplete{"sha256:abc"});
  auto s = show(fold(events));
  EXPECT_EQ(s->cell(0, 0).fg, kGreen);
  EXPECT_EQ(s->cell(1, 1).fg, kGreen);
  EXPECT_EQ(s->text(2, 1, 61), repeat("█", 61));
  EXPECT_EQ(s->text(2, 62, 17), " 3/3 instructions");
  EXPECT_EQ(s->text(13, 0, 10), "┌ Output ─");
  EXPECT_EQ(s->text(14, 1, 16), "Build complete! ");
  EXPECT_EQ(s->cell(14, 1).fg, kGreen);
  EXPECT_EQ(s->text(15, 1, 10), "          ");
  EXPECT_EQ(s->text(16, 1, 18), "Image: sha256:abc ");
  EXPECT_EQ(s->cell(16, 1).fg, kGreen);
  EXPECT_EQ(s->dump().find("compiling"), std::string::npos);  // the output is gone
  const std::string footer = "Press 'q' to exit";
  EXPECT_EQ(s->text(23, centred(footer, 80), static_cast<int>(footer.size())), footer);
  EXPECT_EQ(s->cell(23, centred(footer, 80)).fg, kDarkGray);
}

TEST(BuildScreen, FailureIsRedAndWrapped) {
  auto events = kBuilding;
  const std::string error =
      "Buildah execution failed: buildah run c1 -- /bin/sh -c make (exit code 2): make: *** No rule to make target";
  events.push_back(ev::BuildFailed{error});
  auto s = show(fold(events));
  EXPECT_EQ(s->cell(0, 0).fg, kRed);
  EXPECT_EQ(s->cell(1, 1).fg, kRed);
  EXPECT_EQ(s->text(7, 1, 13), "✗ Run(make)  ");
  EXPECT_EQ(s->cell(7, 1).fg, kRed);
  EXPECT_EQ(s->cell(7, 3).fg, kRed);
  // Wrapped at the last blank that fits the 78 inner columns.
  EXPECT_EQ(s->text(14, 1, 78),
            "Build failed: Buildah execution failed: buildah run c1 -- /bin/sh -c make" + std::string(5, ' '));
  EXPECT_EQ(s->text(15, 1, 50), "(exit code 2): make: *** No rule to make target" + std::string(3, ' '));
  EXPECT_EQ(s->cell(15, 1).fg, kRed);
  const std::string footer = "Press 'q' to exit";
  EXPECT_EQ(s->text(23, centred(footer, 80), static_cast<int>(footer.size())), footer);
}

TEST(BuildScreen, EarlyEndOfTheStreamShowsAFailure) {
  BuildView v = fold({ev::StageStarted{0, std::nullopt, "a"}});
  v.channel_closed();
  auto s = show(v);
  EXPECT_EQ(s->cell(0, 0).fg, kRed);
  EXPECT_EQ(s->text(14, 1, 38), "Build failed: Build ended unexpectedly");
}

TEST(BuildScreen, OutputPaneScrollsAndShowsItsPosition) {
  std::vector<BuildEvent> events = {ev::StageStarted{0, std::nullopt, "a"}};
  for (int i = 0; i < 30; ++i) events.push_back(ev::Output{"out " + std::to_string(i), false});
  BuildView v = fold(events);
  ASSERT_EQ(v.scroll_offset, 20u);
  // The pane has 8 inner rows: from offset 20 it shows lines 20..27.
  auto s = show(v);
  EXPECT_EQ(s->text(14, 1, 6), "out 20");
  EXPECT_EQ(s->text(21, 1, 6), "out 27");
  EXPECT_EQ(s->text(21, 73, 5), " 93% ");
  EXPECT_EQ(s->cell(21, 74).fg, 0);
  EXPECT_EQ(s->cell(21, 74).bg, kDarkGray);
  v.scroll_home();
  auto top = show(v);
  EXPECT_EQ(top->text(14, 1, 5), "out 0");
  EXPECT_EQ(top->text(21, 73, 5), " 26% ");
}

TEST(BuildScreen, SmallTerminalsNeverFail) {
  auto events = kBuilding;
  events.push_back(ev::BuildFailed{"boom"});
  for (auto [rows, cols] : {std::pair{5, 20}, std::pair{19, 10}, std::pair{3, 3}, std::pair{40, 30}}) {
    SCOPED_TRACE(::testing::Message() << rows << "x" << cols);
    auto s = show(fold(events), rows, cols);
    EXPECT_EQ(s->text(0, 0, 1), "┌");
  }
}

// ---- The instruction list in a cell buffer ------------------------------------

std::string row(const tui::Buffer& buf, std::uint16_t y) {
  std::string out;
  for (std::uint16_t x = buf.area().x; x < buf.area().right(); ++x) out += buf.at(x, y).symbol;
  return out;
}

std::vector<InstructionInfo> numbered(std::size_t n) {
  std::vector<InstructionInfo> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"i" + std::to_string(i), InstructionState::Pending});
  return out;
}

TEST(InstructionList, WindowKeepsTheCurrentOneInSight) {
  struct Case {
    std::size_t count, current;
    std::uint16_t height;
    std::size_t first;
    std::string counter;  // "" when all fit
  } cases[] = {
      {20, 10, 6, 7, "(13/20)"},  {20, 2, 6, 0, "(6/20)"},   {20, 17, 6, 14, "(20/20)"},
      {20, 19, 6, 14, "(20/20)"}, {20, 3, 6, 0, "(6/20)"},   {6, 5, 6, 0, ""},
      {7, 3, 6, 0, "(6/7)"},      {7, 4, 6, 1, "(7/7)"},     {20, 10, 1, 10, "(11/20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " current " << c.current << " height " << c.height);
    const auto list = numbered(c.count);
    tui::Buffer buf(tui::Rect{2, 1, 30, c.height});
    InstructionList{list, c.current}.render(buf.area(), buf);
    const std::size_t shown = std::min<std::size_t>(c.count, c.height);
    for (std::size_t r = 0; r < shown; ++r) {
      const std::string want = "○ i" + std::to_string(c.first + r);
      EXPECT_EQ(row(buf, static_cast<std::uint16_t>(1 + r)).substr(0, want.size()), want) << "row " << r;
    }
    const std::string top = row(buf, 1);
    if (c.counter.empty()) {
      EXPECT_EQ(top.find('('), std::string::npos);
    } else {
      EXPECT_EQ(top.substr(top.size() - c.counter.size()), c.counter);
      EXPECT_EQ(buf.at(static_cast<std::uint16_t>(32 - c.counter.size()), 1).fg, tui::Color::DarkGray);
    }
  }
}

TEST(InstructionList, CutsByBytesAndPlacesTheCachedMark) {
  using S = InstructionState;
  struct Case {
    std::string name;
    std::uint16_t width;
    InstructionInfo ins;
    std::string want;
  } cases[] = {
      {"fits", 20, {"Run(make)", S::Running}, "▶ Run(make)         "},
      {"exactly fits", 11, {"Run(make)", S::Running}, "▶ Run(make)"},
      {"cut with dots", 10, {"Run(make all)", S::Running}, "▶ Run(m..."},
      {"five columns: dots only", 5, {"Run(make)", S::Failed}, "✗ ..."},
      {"cut never splits a character", 11, {"Copy(ääää)", S::Pending}, "○ Copy(... "},
      {"cached after the text", 30, {"Env(A=1)", S::Complete, true}, "✓ Env(A=1) [cached]           "},
      {"cached over the end when short of room", 16, {"Env(ABCDEFG=1)", S::Complete, true}, "✓ Env(A [cached]"},
      {"cached left out when it cannot fit", 8, {"Env(A)", S::Complete, true}, "✓ Env(A)"},
      {"not cached: no mark", 30, {"Env(A=1)", S::Complete, false}, "✓ Env(A=1)                    "},
      {"two columns: marker only", 2, {"Env(A)", S::Complete}, "✓ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<InstructionInfo> list{c.ins};
    tui::Buffer buf(tui::Rect{0, 0, c.width, 2});
    InstructionList{list, 0}.render(buf.area(), buf);
    EXPECT_EQ(row(buf, 0), c.want);
    EXPECT_EQ(row(buf, 1), std::string(c.width, ' '));
  }
}

}  // namespace
}  // namespace korvan::cli
