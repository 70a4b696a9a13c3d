#pragma once
// Splitting a rectangle into a row or a column of areas with constraints.
//
// Each area asks for exactly n cells (Length) or at least n (Min). When there
// is room to spare it is shared evenly among the Min areas (the first ones get
// the remainder); with no Min area the spare room stays unused after the last
// area. When the room is short, Min areas give up their cells first, from the
// last one backwards, then the Length areas, again from the last: the areas
// at the top (or left) keep their size longest.

#include <cstdint>
#include <span>
#include <vector>

#include "tui/src/buffer.hpp"

namespace korvan::tui {

struct Constraint {
  enum class Kind { Length, Min };
  Kind kind = Kind::Length;
  std::uint16_t value = 0;

  static Constraint length(std::uint16_t n) { return {Kind::Length, n}; }
  static Constraint min(std::uint16_t n) { return {Kind::Min, n}; }
};

enum class Direction { Vertical, Horizontal };

// One area per constraint, in order, `spacing` cells apart.
std::vector<Rect> split(const Rect& area, Direction direction, std::span<const Constraint> constraints,
                        std::uint16_t spacing = 0);

}  // namespace korvan::tui
