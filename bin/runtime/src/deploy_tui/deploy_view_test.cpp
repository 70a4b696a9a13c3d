// The deploy view drawn on a real pseudo-terminal and read back through a
// terminal emulator: texts, colours, attributes and cursor per state and size.
#include "bin/runtime/src/deploy_tui/deploy_view.hpp"

#include <gtest/gtest.h>

#include "testing/src/terminal_view_harness.hpp"
#include "testing/src/vterm_screen.hpp"

namespace korvan::cli {
namespace {

using E = DeployEvent;
using korvan::testing::VtermScreen;

using namespace korvan::testing::palette;

DeployState fold(std::vector<DeployEvent> events) {
  DeployState s;
  for (const auto& e : events) s.apply(e);
  return s;
}

using Shown = korvan::testing::ShownFrame;

Shown show(const DeployState& state, int rows = 24, int cols = 80, std::uint64_t tick = 0) {
  return korvan::testing::show_frame(rows, cols, [&](tui::Frame& f) { draw_deploy_view(f, state, tick); });
}

std::vector<DeployEvent> deploying_three() {
  return {E::DeploymentStarted{"web", "1.0", {}},
          E::ServiceDeployStarted{"api"},
          E::ServiceDeployComplete{"api", 2},
          E::ServiceDeployStarted{"worker"},
          E::ServiceScaling{"worker", 3},
          E::ServiceReplicaUpdate{"worker", 2, 3},
          E::ServiceDeployStarted{"db"},
          E::ServiceFailed{"db", "image not found"}};
}

TEST(DeployView, BeforeThePlan) {
  auto s = show(DeployState());
  EXPECT_EQ(s->text(0, 0, 9), "┌ Deploy ");
  EXPECT_EQ(s->cell(0, 0).fg, kDarkGray);
  EXPECT_EQ(s->text(1, 1, 30), "  Korvan Deploy | INITIALIZING");
  EXPECT_EQ(s->cell(1, 20).fg, kDarkGray);
  EXPECT_FALSE(s->cell(1, 20).bold);
  EXPECT_EQ(s->text(3, 0, 22), "┌ Infrastructure  0/6 ");
  EXPECT_EQ(s->cell(3, 0).fg, kBlue);
  // Six pending phases in two rows of three columns 26 wide.
  const std::pair<int, int> at[] = {{4, 1}, {4, 27}, {4, 53}, {5, 1}, {5, 27}, {5, 53}};
  const char* names[] = {"Container Runtime", "Overlay Network", "DNS Server", "Proxy Manager",
                         "Container Supervisor", "API Server"};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(names[i]);
    const auto [r, c] = at[i];
    EXPECT_EQ(s->text(r, c, 2), "..");
    EXPECT_EQ(s->cell(r, c).fg, kDarkGray);
    EXPECT_EQ(s->text(r, c + 3, static_cast<int>(std::string(names[i]).size())), names[i]);
    EXPECT_EQ(s->cell(r, c + 3).fg, kDarkGray);
  }
  EXPECT_EQ(s->text(8, 0, 25), "┌ Services  0/0 deployed ");
  EXPECT_EQ(s->cell(8, 0).fg, kBlue);
  EXPECT_EQ(s->text(9, 1, 11), "No services");
  EXPECT_EQ(s->cell(9, 1).fg, kDarkGray);
  EXPECT_EQ(s->text(17, 0, 8), "┌ Logs ─");
  EXPECT_EQ(s->text(18, 1, 17), "No log output yet");
  EXPECT_TRUE(s->cell(18, 1).italic);
  EXPECT_EQ(s->text(23, 0, 46), " q: quit | ↑↓: scroll logs | Ctrl+C: shutdown ");
  EXPECT_EQ(s->cell(23, 1).fg, kDarkGray);
  EXPECT_FALSE(s->is_cursor_visible());
}

TEST(DeployView, TitleLineForms) {
  struct Case {
    std::string name, version;
    std::string want;
  } cases[] = {
      {"web", "1.0", "  Korvan Deploy: web 1.0 | DEPLOYING (0/0)"},
      {"web", "", "  Korvan Deploy: web | DEPLOYING (0/0)"},
      {"", "1.0", "  Korvan Deploy | DEPLOYING (0/0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto s = show(fold({E::DeploymentStarted{c.name, c.version, {}}}));
    EXPECT_EQ(s->text(1, 1, static_cast<int>(c.want.size())), c.want);
    // The whole line, not only the status, is bold cyan; the border blue.
    EXPECT_EQ(s->cell(1, 3).fg, kCyan);
    EXPECT_TRUE(s->cell(1, 3).bold);
    EXPECT_EQ(s->cell(0, 0).fg, kBlue);
  }
}

TEST(DeployView, DeployingCountsRunningServices) {
  auto s = show(fold({E::DeploymentStarted{"web", "1.0", {}}, E::ServiceDeployStarted{"a"}, E::ServiceDeployStarted{"b"},
                      E::ServiceDeployStarted{"c"}, E::ServiceDeployComplete{"b", 1}}));
  EXPECT_EQ(s->text(1, 1, 43), "  Korvan Deploy: web 1.0 | DEPLOYING (1/3) ");
  EXPECT_EQ(s->cell(1, 40).fg, kCyan);
  EXPECT_TRUE(s->cell(1, 40).bold);
  EXPECT_EQ(s->cell(0, 0).fg, kBlue);
}

TEST(DeployView, ServicesWhileDeploying) {
  auto s = show(fold(deploying_three()));
  // A scaling service has moved the deployment on to stabilising.
  EXPECT_EQ(s->text(1, 1, 38), "  Korvan Deploy: web 1.0 | STABILIZING");
  EXPECT_EQ(s->text(8, 0, 25), "┌ Services  1/3 deployed ");
  EXPECT_EQ(s->cell(8, 0).fg, kBlue);
  // Columns: mark 1, name 4, replicas 29, health 44, progress 57.
  struct Row {
    int row;
    std::string mark;
    int mark_fg;
    bool mark_bold;
    std::string name;
    int name_fg;
    std::string replicas, health;
    int health_fg;
    std::string progress;
  } rows[] = {
      {9, "✓", kGreen, false, "api", kWhite, "2/2 replicas", "[healthy]", kGreen, ""},
      {10, "▶", kYellow, true, "worker", kWhite, "2/3 replicas", "[degraded]", kYellow, "███████░░░ 66%"},
      {11, "✗", kRed, false, "db", kRed, "0/0 replicas", "[unhealthy]", kRed, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(s->text(r.row, 1, 1), r.mark);
    EXPECT_EQ(s->cell(r.row, 1).fg, r.mark_fg);
    EXPECT_EQ(s->cell(r.row, 1).bold, r.mark_bold);
    EXPECT_EQ(s->text(r.row, 4, static_cast<int>(r.name.size())), r.name);
    EXPECT_EQ(s->cell(r.row, 4).fg, r.name_fg);
    EXPECT_EQ(s->text(r.row, 29, 12), r.replicas);
    EXPECT_EQ(s->cell(r.row, 29).fg, kWhite);
    EXPECT_EQ(s->text(r.row, 44, static_cast<int>(r.health.size())), r.health);
    EXPECT_EQ(s->cell(r.row, 44).fg, r.health_fg);
    if (r.progress.empty()) {
      EXPECT_EQ(s->text(r.row, 57, 14), std::string(14, ' '));
    } else {
      EXPECT_EQ(s->text(r.row, 57, 14), r.progress);
      EXPECT_EQ(s->cell(r.row, 57).fg, kCyan);
    }
  }
}

// A checked service that runs but fails its check says so: its count names
// the passing replicas (a wider column) and its tag is not "[healthy]".
TEST(DeployView, RunningIsNotHealthyForACheckedService) {
  auto s = show(fold({E::DeploymentStarted{"web", "1.0", {}}, E::ServiceDeployStarted{"u"},
                      E::ServiceDeployComplete{"u", 2, /*checked=*/true}, E::ServiceDeployStarted{"plain"},
                      E::ServiceDeployComplete{"plain", 1}, E::DeploymentRunning{{{"u", 2, 2, 0}, {"plain", 1, 1}}}}));
  EXPECT_EQ(s->text(3, 0, 25), "┌ Services  2/2 deployed ");
  // Columns: name 4, replicas 24, health 49.
  EXPECT_EQ(s->text(4, 24, 22), "2/2 running, 0 healthy");
  EXPECT_EQ(s->text(4, 49, 11), "[unhealthy]");
  EXPECT_EQ(s->cell(4, 49).fg, kRed);
  EXPECT_EQ(s->text(5, 24, 12), "1/1 replicas");
  EXPECT_EQ(s->text(5, 49, 9), "[healthy]");
  EXPECT_EQ(s->cell(5, 49).fg, kGreen);
}

TEST(DeployView, ScalingWithNoDesiredReplicasHasNoBar) {
  auto s = show(fold({E::DeploymentStarted{"web", "1", {}}, E::ServiceDeployStarted{"api"}, E::ServiceScaling{"api", 0}}));
  EXPECT_EQ(s->text(1, 1, 37), "  Korvan Deploy: web 1 | STABILIZING ");
  EXPECT_EQ(s->cell(1, 3).fg, kYellow);
  EXPECT_EQ(s->text(9, 29, 12), "0/0 replicas");
  EXPECT_EQ(s->text(9, 57, 14), std::string(14, ' '));
}

TEST(DeployView, RunningHidesInfrastructure) {
  auto s = show(fold({E::DeploymentStarted{"web", "1.0", {}}, E::ServiceDeployStarted{"api"},
                      E::ServiceDeployComplete{"api", 1}, E::DeploymentRunning{{{"api", 1}}},
                      E::Log{"all up", DeployLogLevel::Info}}));
  EXPECT_EQ(s->text(1, 1, 34), "  Korvan Deploy: web 1.0 | RUNNING");
  EXPECT_EQ(s->cell(1, 3).fg, kGreen);
  EXPECT_EQ(s->cell(0, 0).fg, kGreen);
  EXPECT_EQ(s->text(3, 0, 25), "┌ Services  1/1 deployed ");
  EXPECT_EQ(s->cell(3, 0).fg, kGreen);  // every row running
  EXPECT_EQ(s->dump().find("Infrastructure"), std::string::npos);
  EXPECT_EQ(s->text(14, 0, 8), "┌ Logs ─");
  EXPECT_EQ(s->text(15, 1, 13), "[INFO] all up");
  EXPECT_EQ(s->cell(15, 1).fg, kDarkGray);
  EXPECT_TRUE(s->cell(15, 1).bold);
  EXPECT_FALSE(s->cell(15, 8).bold);
}

TEST(DeployView, TeardownBringsInfrastructureBack) {
  auto events = deploying_three();
  for (auto& e : std::vector<DeployEvent>{E::DeploymentRunning{{}}, E::ShutdownStarted{}, E::ServiceStopping{"api"},
                                          E::ServiceStopped{"worker"}, E::Log{"stopping", DeployLogLevel::Warn},
                                          E::Log{"lost", DeployLogLevel::Error}})
    events.push_back(std::move(e));
  auto s = show(fold(events));
  EXPECT_EQ(s->text(1, 1, 40), "  Korvan Deploy: web 1.0 | SHUTTING DOWN");
  EXPECT_EQ(s->cell(0, 0).fg, kYellow);
  EXPECT_EQ(s->cell(1, 3).fg, kYellow);
  EXPECT_EQ(s->text(3, 0, 22), "┌ Infrastructure  0/6 ");
  EXPECT_EQ(s->text(9, 1, 1), "▼");
  EXPECT_EQ(s->cell(9, 1).fg, kYellow);
  EXPECT_EQ(s->text(10, 1, 1), "■");
  EXPECT_EQ(s->cell(10, 1).fg, kDarkGray);
  EXPECT_EQ(s->cell(10, 4).fg, kDarkGray);
  EXPECT_EQ(s->text(10, 29, 12), "0/3 replicas");
  EXPECT_EQ(s->text(18, 1, 15), "[WARN] stopping");
  EXPECT_EQ(s->cell(18, 1).fg, kYellow);
  EXPECT_EQ(s->text(19, 1, 12), "[ERROR] lost");
  EXPECT_EQ(s->cell(19, 9).fg, kRed);
  EXPECT_EQ(s->text(23, 0, 33), " Shutting down... | q: force quit");

  auto done = show(fold({E::ShutdownStarted{}, E::ShutdownComplete{}}));
  EXPECT_EQ(done->text(1, 1, 28), "  Korvan Deploy | COMPLETE  ");
  EXPECT_EQ(done->cell(1, 3).fg, kGreen);
  EXPECT_EQ(done->text(23, 0, 10), " q: quit  ");
}

TEST(DeployView, InfrastructureMarksSpinnerAndCuts) {
  using P = InfraPhase;
  // Area 62 wide: inner 60, columns of 20.
  const DeployState state =
      fold({E::InfraPhaseStarted{P::ContainerRuntime}, E::InfraPhaseComplete{P::OverlayNetwork, true, {}},
            E::InfraPhaseComplete{P::DnsServer, false, "port 53 busy"}, E::InfraPhaseStarted{P::ContainerSupervisor}});
  const char* spinner[] = {"|", "/", "-", "\\"};
  for (std::uint64_t tick = 0; tick < 4; ++tick) {
    SCOPED_TRACE(tick);
    auto s = show(state, 24, 62, tick);
    EXPECT_EQ(s->text(4, 1, 1), spinner[tick]);
    EXPECT_EQ(s->cell(4, 1).fg, kYellow);
    EXPECT_TRUE(s->cell(4, 1).bold);
    EXPECT_EQ(s->text(4, 3, 17), "Container Runtime");  // 17 fits the room of 17
    EXPECT_EQ(s->cell(4, 3).fg, kYellow);
    EXPECT_FALSE(s->cell(4, 3).bold);
    if (tick == 0) {
      EXPECT_EQ(s->text(4, 21, 1), "✓");
      EXPECT_EQ(s->cell(4, 21).fg, kGreen);
      EXPECT_EQ(s->cell(4, 23).fg, kWhite);
      EXPECT_EQ(s->text(4, 41, 1), "~");
      EXPECT_EQ(s->cell(4, 41).fg, kDarkGray);
      EXPECT_EQ(s->text(5, 1, 2), "..");
      EXPECT_EQ(s->text(5, 4, 16), "Proxy Manager   ");
      EXPECT_EQ(s->text(5, 23, 18), "Container Super.. ");  // 20 characters in a room of 17
      EXPECT_EQ(s->text(3, 0, 22), "┌ Infrastructure  2/6 ");
    }
  }
  // After "..", the room is 16: "Container Runtime" is cut too.
  auto s = show(DeployState(), 24, 62);
  EXPECT_EQ(s->text(4, 4, 17), "Container Runt.. ");
}

TEST(DeployView, AllPhasesFinishedTurnsTheBorderGreen) {
  std::vector<DeployEvent> five;
  for (InfraPhase p : {InfraPhase::ContainerRuntime, InfraPhase::OverlayNetwork, InfraPhase::DnsServer,
                       InfraPhase::ProxyManager, InfraPhase::ContainerSupervisor})
    five.push_back(E::InfraPhaseComplete{p, p != InfraPhase::DnsServer, {}});
  auto s5 = show(fold(five));
  EXPECT_EQ(s5->text(3, 0, 22), "┌ Infrastructure  5/6 ");
  EXPECT_EQ(s5->cell(3, 0).fg, kBlue);
  five.push_back(E::InfraPhaseComplete{InfraPhase::ApiServer, false, {}});
  auto s6 = show(fold(five));
  EXPECT_EQ(s6->text(3, 0, 22), "┌ Infrastructure  6/6 ");
  EXPECT_EQ(s6->cell(3, 0).fg, kGreen);
}

TEST(DeployView, SmallTerminals) {
  const DeployState state = fold(deploying_three());
  {
    // 9 columns: neither the infrastructure nor the services pane.
    auto s = show(state, 24, 9);
    const std::string all = s->dump();
    EXPECT_EQ(all.find("Infra"), std::string::npos);
    EXPECT_EQ(all.find("Serv"), std::string::npos);
    EXPECT_EQ(all.find("api"), std::string::npos);
    EXPECT_EQ(s->text(0), "┌ Deploy┐");
  }
  {
    // 12 rows: the fixed areas stay, the logs give way first.
    auto s = show(state, 12, 80);
    EXPECT_EQ(s->text(3, 0, 16), "┌ Infrastructure");
    EXPECT_EQ(s->text(8, 0, 10), "┌ Services");
    EXPECT_EQ(s->text(9, 4, 3), "api");
    EXPECT_EQ(s->dump().find("Logs"), std::string::npos);
    EXPECT_EQ(s->text(11, 0, 9), " q: quit ");
  }
  {
    // 3 rows: only the title.
    auto s = show(state, 3, 40);
    EXPECT_EQ(s->text(1, 1, 20), "  Korvan Deploy: web");
  }
}

TEST(DeployView, LargeTerminalWithManyLogLines) {
  std::vector<DeployEvent> events = deploying_three();
  for (int i = 0; i < 100; ++i) events.push_back(E::Log{"line " + std::to_string(i), DeployLogLevel::Info});
  DeployState state = fold(events);
  auto s = show(state, 60, 200);
  // 60 rows: services 8..34, logs 35..58 (22 rows inside), hints 59.
  EXPECT_EQ(s->text(35, 0, 8), "┌ Logs ─");
  EXPECT_EQ(s->text(36, 1, 14), "[INFO] line 78");
  EXPECT_EQ(s->text(57, 1, 14), "[INFO] line 99");
  EXPECT_EQ(s->text(57, 192, 6), " 100% ");
  EXPECT_EQ(s->cell(57, 192).bg, kDarkGray);
  EXPECT_EQ(s->cell(57, 192).fg, 0);
  EXPECT_EQ(s->text(59, 0, 8), " q: quit");
  state.scroll_logs_to_top();
  auto top = show(state, 60, 200);
  EXPECT_EQ(top->text(36, 1, 14), "[INFO] line 0 ");
  EXPECT_EQ(top->text(57, 193, 5), " 22% ");
}

}  // namespace
}  // namespace korvan::cli
