// The build view's model as a table of event sequences, and its scrolling.
#include "bin/runtime/src/build_tui/build_view.hpp"

#include <gtest/gtest.h>

namespace korvan::cli::build_view_test {
namespace {

namespace ev = builder::event;
using builder::BuildEvent;
using S = InstructionState;

BuildView fold(const std::vector<BuildEvent>& events) {
  BuildView v;
  for (const auto& e : events) v.apply(e);
  return v;
}

std::vector<BuildEvent> lines(std::size_t n) {
  std::vector<BuildEvent> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(ev::Output{"line " + std::to_string(i), i % 2 == 1});
  return out;
}

// Instruction states of one stage, for compact expectations.
std::vector<S> states(const BuildView& v, std::size_t stage) {
  std::vector<S> out;
  for (const auto& i : v.stages.at(stage).instructions) out.push_back(i.state);
  return out;
}

TEST(BuildViewModel, FoldsEventSequences) {
  struct Case {
    std::string name;
    std::vector<BuildEvent> events;
    std::size_t stages;
    std::size_t current_stage, current_instruction;
    std::vector<S> stage0;  // instruction states of stage 0 (when it exists)
    std::string stage_line;
    std::optional<std::string> error, image;
    bool complete;
  } cases[] = {
      {"nothing yet", {}, 0, 0, 0, {}, "Initializing...", {}, {}, false},
      {"one unnamed stage",
       {ev::StageStarted{0, std::nullopt, "alpine:3.20"}, ev::InstructionStarted{0, 0, "Workdir(\"/app\")"}},
       1, 0, 0, {S::Running}, "Stage 1/1: (alpine:3.20)", {}, {}, false},
      {"a late first stage fills the gap with placeholders",
       {ev::StageStarted{2, std::string("final"), "debian:12"}},
       3, 2, 0, {}, "Stage 3/3: final (debian:12)", {}, {}, false},
      {"an instruction of a stage not started changes nothing",
       {ev::StageStarted{0, std::nullopt, "a"}, ev::InstructionStarted{0, 1, "x"}, ev::InstructionStarted{4, 3, "y"}},
       1, 0, 1, {S::Pending, S::Running}, "Stage 1/1: (a)", {}, {}, false},
      {"a stage started again drops its instructions",
       {ev::StageStarted{0, std::nullopt, "a"}, ev::InstructionStarted{0, 0, "x"},
        ev::InstructionStarted{0, 1, "y"}, ev::StageStarted{0, std::string("again"), "b"}},
       1, 0, 0, {}, "Stage 1/1: again (b)", {}, {}, false},
      {"completion marks whatever the instruction was, unknown ones are ignored",
       {ev::StageStarted{0, std::nullopt, "a"}, ev::InstructionStarted{0, 1, "y"},
        ev::InstructionComplete{0, 0, true}, ev::InstructionComplete{0, 1, false}, ev::InstructionComplete{0, 5, false},
        ev::InstructionComplete{3, 0, false}, ev::StageComplete{7}},
       1, 0, 1, {S::Complete, S::Complete}, "Stage 1/1: (a)", {}, {}, false},
      {"failure marks the running instruction failed",
       {ev::StageStarted{0, std::nullopt, "a"}, ev::InstructionStarted{0, 0, "x"}, ev::InstructionComplete{0, 0, false},
        ev::InstructionStarted{0, 1, "y"}, ev::InstructionStarted{0, 2, "z"}, ev::InstructionStarted{0, 3, "w"},
        ev::BuildFailed{"boom"}},
       1, 0, 3, {S::Complete, S::Running, S::Running, S::Failed}, "Stage 1/1: (a)", "boom", {}, true},
      {"failure leaves a completed current instruction complete",
       {ev::StageStarted{0, std::nullopt, "a"}, ev::InstructionStarted{0, 3, "w"}, ev::InstructionComplete{0, 3, false},
        ev::BuildFailed{"boom"}},
       1, 0, 3, {S::Pending, S::Pending, S::Pending, S::Complete}, "Stage 1/1: (a)", "boom", {}, true},
      {"success, then a second result replaces the image and keeps no error",
       {ev::StageStarted{0, std::nullopt, "a"}, ev::BuildComplete{"img1"}, ev::BuildComplete{"img2"}},
       1, 0, 0, {}, "Stage 1/1: (a)", {}, "img2", true},
      {"success after a failure keeps the error",
       {ev::BuildFailed{"boom"}, ev::BuildComplete{"img"}}, 0, 0, 0, {}, "Initializing...", "boom", "img", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BuildView v = fold(c.events);
    EXPECT_EQ(v.stages.size(), c.stages);
    EXPECT_EQ(v.current_stage, c.current_stage);
    EXPECT_EQ(v.current_instruction, c.current_instruction);
    if (!v.stages.empty()) {
      EXPECT_EQ(states(v, 0), c.stage0);
    }
    for (std::size_t i = 0; i < v.stages.size(); ++i) EXPECT_EQ(v.stages[i].index, i);
    EXPECT_EQ(v.stage_line(), c.stage_line);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.image, c.image);
    EXPECT_EQ(v.complete, c.complete);
  }
}

TEST(BuildViewModel, PlaceholdersAndCounts) {
  const BuildView v = fold({ev::StageStarted{2, std::string("final"), "debian:12"}, ev::InstructionStarted{2, 2, "x"},
                            ev::InstructionComplete{2, 2, true}, ev::StageComplete{2}, ev::StageComplete{0}});
  ASSERT_EQ(v.stages.size(), 3u);
  StageInfo placeholder;
  placeholder.index = 1;
  EXPECT_EQ(v.stages[1], placeholder);
  placeholder.index = 0;
  placeholder.complete = true;
  EXPECT_EQ(v.stages[0], placeholder);
  EXPECT_EQ(v.stages[2].instructions[0], InstructionInfo{});
  EXPECT_EQ(v.stages[2].instructions[2], (InstructionInfo{"x", S::Complete, true}));
  EXPECT_TRUE(v.stages[2].complete);
  EXPECT_EQ(v.done_instructions(), 1u);
  EXPECT_EQ(v.total_instructions(), 3u);
  EXPECT_EQ(fold({ev::StageStarted{0, std::string("builder"), "debian:12"}, ev::StageStarted{1, std::nullopt, "x"},
                  ev::StageStarted{2, std::nullopt, "y"}, ev::StageStarted{1, std::string("builder"), "debian:12"}})
                .stage_line(),
            "Stage 2/3: builder (debian:12)");
}

TEST(BuildViewModel, EndOfTheEventStream) {
  struct Case {
    std::string name;
    std::vector<BuildEvent> events;
    std::optional<std::string> error, image;
  } cases[] = {
      {"before any final event", {ev::StageStarted{0, std::nullopt, "a"}}, "Build ended unexpectedly", {}},
      {"after success", {ev::BuildComplete{"img"}}, {}, "img"},
      {"after failure", {ev::BuildFailed{"boom"}}, "boom", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildView v = fold(c.events);
    v.channel_closed();
    v.channel_closed();
    EXPECT_TRUE(v.complete);
    EXPECT_EQ(v.error, c.error);
    EXPECT_EQ(v.image, c.image);
  }
}

TEST(BuildViewModel, NewOutputFollowsOnlyAViewAtTheBottom) {
  struct Case {
    std::size_t lines, offset_before, offset_after;
  } cases[] = {
      {30, 20, 21},  // at the bottom: follows
      {30, 19, 19},  // one line above the bottom: stays
      {30, 18, 18},  // scrolled up: stays
      {30, 5, 5},
      {8, 0, 0},    // fewer lines than a page: stays at the top
      {9, 0, 0},
      {10, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lines << " lines from " << c.offset_before);
    BuildView v = fold(lines(c.lines));
    v.scroll_offset = c.offset_before;
    v.apply(ev::Output{"new", false});
    EXPECT_EQ(v.scroll_offset, c.offset_after);
    EXPECT_EQ(v.output.back(), (OutputLine{"new", false}));
  }
  // Every line is kept, in order, with its stream.
  const BuildView v = fold(lines(500));
  ASSERT_EQ(v.output.size(), 500u);
  EXPECT_EQ(v.output[499], (OutputLine{"line 499", true}));
  EXPECT_EQ(v.scroll_offset, 490u);
}

TEST(BuildViewModel, ScrollingStaysWithinThePages) {
  enum class Op { Up, Down, PageUp, PageDown, Home, End };
  struct Case {
    std::size_t lines, from;
    Op op;
    std::size_t want;
  } cases[] = {
      {8, 0, Op::Down, 0},      {8, 0, Op::End, 0},       {100, 0, Op::PageDown, 10}, {100, 85, Op::PageDown, 90},
      {100, 90, Op::Down, 90},  {100, 89, Op::Down, 90},  {100, 0, Op::Up, 0},        {100, 5, Op::PageUp, 0},
      {100, 50, Op::Home, 0},   {100, 50, Op::End, 90},   {100, 50, Op::Up, 49},      {100, 50, Op::PageUp, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lines << " lines from " << c.from << " op " << static_cast<int>(c.op));
    BuildView v = fold(lines(c.lines));
    v.scroll_offset = c.from;
    switch (c.op) {
      case Op::Up: v.scroll_up(1); break;
      case Op::Down: v.scroll_down(1); break;
      case Op::PageUp: v.scroll_up(kOutputPage); break;
      case Op::PageDown: v.scroll_down(kOutputPage); break;
      case Op::Home: v.scroll_home(); break;
      case Op::End: v.scroll_end(); break;
    }
    EXPECT_EQ(v.scroll_offset, c.want);
  }
}

}  // namespace
}  // namespace korvan::cli::build_view_test
