#pragma once
// A progress bar: full blocks for the done part, light shades for the rest,
// optionally followed by a label and a percentage. Built anew for every frame.

#include <cstdint>
#include <optional>
#include <string>

#include "tui/src/buffer.hpp"
#include "tui/src/style.hpp"

namespace korvan::tui {

// Exactly `width` characters: round(ratio × width) full blocks (halves away
// from zero; a negative or not-a-number ratio gives none, above 1 all), the
// rest light shades.
std::string progress_bar_text(std::size_t width, double ratio);

struct ProgressBar {
  std::optional<std::string> label{};  // shown after the bar
  Style style{};                     // the bar's cells
  Style label_style{};               // the text after the bar
  std::uint64_t current = 0;
  std::uint64_t total = 0;  // 0 gives an empty bar
  bool show_percentage = false;

  // current ÷ total capped at 1; 0 when total is 0.
  double ratio() const;
  // The ratio in whole percent, truncated (2 of 3 gives 66).
  std::uint32_t percentage() const;
  // " label" and/or " 66%", in that order; empty with neither.
  std::string suffix() const;

  // The bar of `bar_width` cells followed directly by the suffix.
  std::string render_text(std::size_t bar_width) const;
  // Draws the bar and its suffix into `area`. Areas narrower than 3 columns
  // or without rows draw nothing; when fewer than 5 cells are left for the
  // bar beside the suffix, only the suffix is drawn.
  void render(const Rect& area, Buffer& buf) const;
};

}  // namespace korvan::tui
