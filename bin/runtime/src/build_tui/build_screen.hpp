#pragma once
// One frame of the interactive build view, drawn from its model: a header
// with the current stage and a progress bar over all instructions, the
// current stage's instruction list, the build tool's output (or, once the
// build has ended, its result) and a line of key hints. Reads the model only
// and keeps nothing between frames; a terminal too small for an area shows
// less of it or nothing.

#include <cstddef>
#include <span>

#include "bin/runtime/src/build_tui/build_view.hpp"
#include "tui/src/buffer.hpp"

namespace korvan::cli {

// The instruction rows of one stage: a status marker in the first column and
// the text from the third, cut with "..." to the row (by bytes), " [cached]"
// after cached ones. When the list is longer than the area, a window of it
// keeps `current` near the middle and "({last shown}/{count})" sits at the
// top right.
struct InstructionList {
  std::span<const InstructionInfo> instructions;
  std::size_t current = 0;

  void render(const tui::Rect& area, tui::Buffer& buf) const;
};

// Draws the whole view into `area`.
void draw_build_view(const BuildView& view, const tui::Rect& area, tui::Buffer& buf);

}  // namespace korvan::cli
