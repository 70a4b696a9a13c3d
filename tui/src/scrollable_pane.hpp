#pragma once
// A bordered pane showing a window onto a list of text lines, with a
// scroll indicator when the lines do not all fit. Built anew for every frame;
// the scroll offset belongs to the caller.
//
// Only the lines inside the window are asked for, so a long list costs
// nothing per frame beyond its count.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "tui/src/buffer.hpp"
#include "tui/src/style.hpp"

namespace korvan::tui {

struct PaneLine {
  std::optional<std::string> prefix;  // drawn bold in `color`
  std::string text;                   // drawn in `color`, cut with "..."
  Color color = Color::Reset;
};

struct ScrollablePane {
  std::string title;
  std::size_t line_count = 0;
  // Line i, 0 <= i < line_count.
  std::function<PaneLine(std::size_t)> line;
  // Index of the first line to show; larger values are clamped.
  std::size_t scroll = 0;
  std::string empty_text;  // shown when there are no lines

  void render(const Rect& area, Buffer& buf) const;
};

}  // namespace korvan::tui
