#include "builder/src/plain_output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::builder {
namespace {

struct Rendered {
  std::string out, err;
};

Rendered render(const std::vector<BuildEvent>& events, bool verbose, bool color) {
  PlainBuildOutput p(verbose, color);
  Rendered r;
  for (const auto& e : events)
    for (const auto& l : p.lines_for(e)) (l.to_stderr ? r.err : r.out) += l.text;
  return r;
}

const std::vector<BuildEvent> kSuccess = {
    event::StageStarted{0, std::nullopt, "busybox"},
    event::InstructionStarted{0, 0, "Workdir(\"/app\")"},
    event::Output{"hello", false},
    event::Output{"warning", true},
    event::InstructionComplete{0, 0, false},
    event::InstructionComplete{0, 1, true},
    event::StageComplete{0},
    event::StageStarted{1, std::string("final"), "scratch"},
    event::BuildComplete{"abc123"},
};

TEST(PlainBuildOutput, LinesArePinned) {
  struct Case {
    const char* name;
    std::vector<BuildEvent> events;
    bool verbose, color;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"quiet", kSuccess, false, false,
       "==> Stage 1: unnamed (busybox)\n  -> Workdir(\"/app\")\n==> Stage 2: final (scratch)\n\nBuild complete: abc123\n",
       ""},
      {"verbose", kSuccess, true, false,
       "==> Stage 1: unnamed (busybox)\n  -> Workdir(\"/app\")\n     hello\n     [cached]\n  Stage 1 complete\n"
       "==> Stage 2: final (scratch)\n\nBuild complete: abc123\n",
       "     warning\n"},
      {"verbose colour", kSuccess, true, true,
       "\x1b[36m==> Stage 1: unnamed (busybox)\x1b[0m\n\x1b[33m  -> Workdir(\"/app\")\x1b[0m\n     hello\n"
       "     \x1b[36m[cached]\x1b[0m\n\x1b[32m  Stage 1 complete\x1b[0m\n\x1b[36m==> Stage 2: final (scratch)\x1b[0m\n"
       "\n\x1b[32mBuild complete: abc123\x1b[0m\n",
       "     \x1b[2mwarning\x1b[0m\n"},
      {"failure", {event::BuildFailed{"boom\n"}}, false, false, "\n", "Build failed: boom\n\n"},
      {"failure colour", {event::BuildFailed{"boom"}}, false, true, "\n", "\x1b[31mBuild failed: boom\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render(c.events, c.verbose, c.color);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(BuildEventChannel, DeliversInOrderAndClosesWithTheLastSender) {
  auto [tx, rx] = build_event_channel();
  {
    BuildEventSender copy = tx;
    copy.send(event::StageComplete{1});
  }
  tx.send(event::StageComplete{2});
  EXPECT_FALSE(rx.is_closed());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(rx.recv(), (BuildEvent{event::StageComplete{1}}));
  EXPECT_EQ(rx.recv(), (BuildEvent{event::StageComplete{2}}));
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(BuildEventChannel, SendingAfterTheReceiverIsGoneIsDropped) {
  auto [tx, rx] = build_event_channel();
  EXPECT_TRUE(tx.send(event::StageComplete{0}));
  { auto gone = std::move(rx); }
  // Neither blocks nor queues: a build whose view has quit runs on without
  // its events piling up. A copy made afterwards drops them alike.
  EXPECT_FALSE(tx.send(event::BuildComplete{"x"}));
  const BuildEventSender copy = tx;
  EXPECT_FALSE(copy.send(event::Output{"line", false}));
}

}  // namespace
}  // namespace korvan::builder
