#pragma once
// One frame of the interactive deploy view, drawn from the view's model: the
// title bar with the overall status, the six infrastructure phases (in every
// phase but Running), the services table, the log pane and a line of key
// hints. Reads the state only; keeps nothing between frames. Texts that do not
// fit are cut; a terminal too small for an area shows less of it or nothing.

#include <cstdint>

#include "bin/runtime/src/deploy_tui/view_state.hpp"
#include "tui/src/terminal.hpp"

namespace korvan::cli {

// Draws the view into the frame's whole area. `tick` drives the spinner of
// phases in progress.
void draw_deploy_view(tui::Frame& frame, const DeployState& state, std::uint64_t tick);

}  // namespace korvan::cli
