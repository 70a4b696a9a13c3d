#include "bin/runtime/src/deploy_tui/deploy_view.hpp"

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

Style plain(Color c) { return tui::fg(c); }
Style bold(Color c) { return tui::fg_bold(c); }

struct Status {
  std::string text;
  Style style;
  Color border;
};

Status overall_status(const DeployState& s) {
  switch (s.phase) {
    case DeployPhase::Initializing: return {"INITIALIZING", plain(Color::DarkGray), Color::DarkGray};
    case DeployPhase::Deploying:
      return {"DEPLOYING (" + std::to_string(s.running_services()) + "/" + std::to_string(s.services.size()) + ")",
              bold(Color::Cyan), Color::Blue};
    case DeployPhase::Stabilizing: return {"STABILIZING", bold(Color::Yellow), Color::Blue};
    case DeployPhase::Running: return {"RUNNING", bold(Color::Green), Color::Green};
    case DeployPhase::ShuttingDown: return {"SHUTTING DOWN", bold(Color::Yellow), Color::Yellow};
    case DeployPhase::Complete: return {"COMPLETE", bold(Color::Green), Color::Green};
  }
  return {"", {}, Color::Reset};
}

void draw_title(const DeployState& s, const Rect& area, tui::Buffer& buf) {
  const Status st = overall_status(s);
  std::string line;
  if (s.deployment_name.empty()) {
    line = "  Korvan Deploy | " + st.text;
  } else if (s.version.empty()) {
    line = "  Korvan Deploy: " + s.deployment_name + " | " + st.text;
  } else {
    line = "  Korvan Deploy: " + s.deployment_name + " " + s.version + " | " + st.text;
  }
  tui::Block{.title = " Deploy ", .border_style = plain(st.border)}.render(area, buf);
  tui::render_paragraph(Line(line), st.style, tui::Block::inner(area), buf);
}

struct Mark {
  const char* text;
  std::size_t width;
  Style style;
};

void draw_infrastructure(const DeployState& s, std::uint64_t tick, const Rect& area, tui::Buffer& buf) {
  if (area.height == 0 || area.width < 10) return;
  const std::size_t finished = s.finished_phases();
  const std::size_t total = s.infra_phases.size();
  tui::Block{.title = " Infrastructure  " + std::to_string(finished) + "/" + std::to_string(total) + " ",
             .border_style = plain(finished == total ? Color::Green : Color::Blue)}
      .render(area, buf);
  const Rect inner = tui::Block::inner(area);
  if (inner.height == 0 || inner.width < 5 || total == 0) return;

  static constexpr const char* kSpinner[] = {"|", "/", "-", "\\"};
  const std::size_t column = inner.width / 3;
  for (std::size_t i = 0; i < total; ++i) {
    const std::size_t y = inner.y + i / 3;
    if (y >= inner.bottom()) break;
    const std::size_t x = inner.x + (i % 3) * column;
    const auto& [phase, status] = s.infra_phases[i];
    Mark mark{"..", 2, plain(Color::DarkGray)};
    Style name_style = plain(Color::DarkGray);
    switch (status.kind) {
      case InfraPhaseStatus::Kind::Pending: break;
      case InfraPhaseStatus::Kind::InProgress:
        mark = {kSpinner[tick % 4], 1, bold(Color::Yellow)};
        name_style = plain(Color::Yellow);
        break;
      case InfraPhaseStatus::Kind::Complete:
        mark = {"✓", 1, plain(Color::Green)};
        name_style = plain(Color::White);
        break;
      case InfraPhaseStatus::Kind::Failed: {
        const Style dim{.fg = Color::DarkGray, .add_modifier = tui::mod::kDim};
        mark = {"~", 1, dim};
        name_style = dim;
        break;
      }
    }
    const auto ux = static_cast<std::uint16_t>(x);
    const auto uy = static_cast<std::uint16_t>(y);
    buf.set_string(ux, uy, mark.text, mark.style);
    const std::string_view name = to_string(phase);
    const std::size_t room = column > mark.width + 2 ? column - (mark.width + 2) : 0;
    std::string shown(name);
    if (tui::char_count(name) > room) shown = std::string(tui::first_chars(name, room > 2 ? room - 2 : 0)) + "..";
    buf.set_string(static_cast<std::uint16_t>(x + mark.width + 1), uy, shown, name_style);
  }
}

Mark row_mark(ServiceRowState state) {
  switch (state) {
    case ServiceRowState::Pending: return {"..", 2, plain(Color::DarkGray)};
    case ServiceRowState::Registered: return {"~", 1, plain(Color::Yellow)};
    case ServiceRowState::Scaling: return {"▶", 1, bold(Color::Yellow)};
    case ServiceRowState::Running: return {"✓", 1, plain(Color::Green)};
    case ServiceRowState::Failed: return {"✗", 1, plain(Color::Red)};
    case ServiceRowState::Stopping: return {"▼", 1, plain(Color::Yellow)};
    case ServiceRowState::Stopped: return {"■", 1, plain(Color::DarkGray)};
  }
  return {"", 0, {}};
}

Color row_name_color(ServiceRowState state) {
  switch (state) {
    case ServiceRowState::Pending:
    case ServiceRowState::Stopped: return Color::DarkGray;
    case ServiceRowState::Failed: return Color::Red;
    default: return Color::White;
  }
}

Line health_tag(ServiceHealth h) {
  switch (h) {
    case ServiceHealth::Healthy: return Line("[healthy]", plain(Color::Green));
    case ServiceHealth::Degraded: return Line("[degraded]", plain(Color::Yellow));
    case ServiceHealth::Unhealthy: return Line("[unhealthy]", plain(Color::Red));
    case ServiceHealth::Unknown: return Line("[unknown]", plain(Color::DarkGray));
  }
  return Line();
}

void draw_services(const DeployState& s, const Rect& area, tui::Buffer& buf) {
  if (area.height == 0 || area.width < 10) return;
  const std::size_t running = s.running_services();
  const bool all_running = !s.services.empty() && running == s.services.size();
  tui::Block{.title = " Services  " + std::to_string(running) + "/" + std::to_string(s.services.size()) + " deployed ",
             .border_style = plain(all_running ? Color::Green : Color::Blue)}
      .render(area, buf);
  const Rect inner = tui::Block::inner(area);
  if (inner.height == 0) return;
  if (s.services.empty()) {
    tui::render_paragraph(Line("No services"), plain(Color::DarkGray), inner, buf);
    return;
  }
  // A checked service's count says how many replicas pass the check
  // ("2/2 running, 0 healthy"), which takes a wider column.
  const bool any_checked =
      std::any_of(s.services.begin(), s.services.end(), [](const ServiceRow& r) { return r.healthy.has_value(); });
  tui::Table table{.widths = {Constraint::length(2), Constraint::min(12), Constraint::length(any_checked ? 24 : 14),
                              Constraint::length(12), Constraint::min(10)}};
  // The table does not scroll: only the rows that fit are built.
  const std::size_t shown = std::min<std::size_t>(s.services.size(), inner.height);
  for (std::size_t i = 0; i < shown; ++i) {
    const ServiceRow& row = s.services[i];
    const Mark mark = row_mark(row.state);
    Line progress;
    if (row.state == ServiceRowState::Scaling && row.desired > 0) {
      const tui::ProgressBar bar{.current = row.running, .total = row.desired, .show_percentage = true};
      progress = Line(bar.render_text(10), plain(Color::Cyan));
    }
    table.rows.push_back({Line(mark.text, mark.style), Line(row.name, plain(row_name_color(row.state))),
                          Line(replica_text(row.running, row.desired, row.healthy), plain(Color::White)),
                          health_tag(row.health), std::move(progress)});
  }
  table.render(inner, buf);
}

void draw_logs(const DeployState& s, const Rect& area, tui::Buffer& buf) {
  tui::ScrollablePane pane{.title = "Logs",
                           .line_count = s.logs.size(),
                           .line =
                               [&s](std::size_t i) {
                                 const LogEntry& e = s.logs[i];
                                 switch (e.level) {
                                   case DeployLogLevel::Info:
                                     return tui::PaneLine{"[INFO] ", e.message, Color::DarkGray};
                                   case DeployLogLevel::Warn: return tui::PaneLine{"[WARN] ", e.message, Color::Yellow};
                                   case DeployLogLevel::Error: break;
                                 }
                                 return tui::PaneLine{"[ERROR] ", e.message, Color::Red};
                               },
                           .scroll = s.log_scroll,
                           .empty_text = "No log output yet"};
  pane.render(area, buf);
}

void draw_hints(const DeployState& s, const Rect& area, tui::Buffer& buf) {
  const char* text = " q: quit | ↑↓: scroll logs | Ctrl+C: shutdown";
  if (s.phase == DeployPhase::Complete) text = " q: quit";
  if (s.phase == DeployPhase::ShuttingDown) text = " Shutting down... | q: force quit";
  tui::render_paragraph(Line(text), plain(Color::DarkGray), area, buf);
}

}  // namespace

void draw_deploy_view(tui::Frame& frame, const DeployState& state, std::uint64_t tick) {
  tui::Buffer& buf = frame.buffer();
  const Rect area = frame.area();
  if (state.phase == DeployPhase::Running) {
    const Constraint c[] = {Constraint::length(3), Constraint::min(6), Constraint::min(4), Constraint::length(1)};
    const auto a = tui::split(area, tui::Direction::Vertical, c);
    draw_title(state, a[0], buf);
    draw_services(state, a[1], buf);
    draw_logs(state, a[2], buf);
    draw_hints(state, a[3], buf);
    return;
  }
  const Constraint c[] = {Constraint::length(3), Constraint::length(5), Constraint::min(6), Constraint::min(4),
                          Constraint::length(1)};
  const auto a = tui::split(area, tui::Direction::Vertical, c);
  draw_title(state, a[0], buf);
  draw_infrastructure(state, tick, a[1], buf);
  draw_services(state, a[2], buf);
  draw_logs(state, a[3], buf);
  draw_hints(state, a[4], buf);
}

}  // namespace korvan::cli
