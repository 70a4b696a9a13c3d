#include "tui/src/layout.hpp"

#include <algorithm>

namespace korvan::tui {

std::vector<Rect> split(const Rect& area, Direction direction, std::span<const Constraint> constraints,
                        std::uint16_t spacing) {
  const std::size_t n = constraints.size();
  std::vector<Rect> out;
  if (n == 0) return out;
  const bool vertical = direction == Direction::Vertical;
  const std::size_t total = vertical ? area.height : area.width;
  const std::size_t gaps = std::size_t{spacing} * (n - 1);
  const std::size_t room = total > gaps ? total - gaps : 0;

  std::vector<std::size_t> sizes(n);
  std::size_t wanted = 0;
  std::size_t flexible = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sizes[i] = constraints[i].value;
    wanted += sizes[i];
    if (constraints[i].kind == Constraint::Kind::Min) ++flexible;
  }

  if (wanted <= room) {
    const std::size_t spare = room - wanted;
    if (flexible > 0) {
      std::size_t k = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (constraints[i].kind != Constraint::Kind::Min) continue;
        sizes[i] += spare / flexible + (k < spare % flexible ? 1 : 0);
        ++k;
      }
    }
  } else {
    std::size_t deficit = wanted - room;
    for (auto kind : {Constraint::Kind::Min, Constraint::Kind::Length}) {
      for (std::size_t i = n; i-- > 0 && deficit > 0;) {
        if (constraints[i].kind != kind) continue;
        const std::size_t take = std::min(sizes[i], deficit);
        sizes[i] -= take;
        deficit -= take;
      }
    }
  }

  std::size_t pos = vertical ? area.y : area.x;
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = static_cast<std::uint16_t>(pos);
    const auto s = static_cast<std::uint16_t>(sizes[i]);
    out.push_back(vertical ? Rect{area.x, p, area.width, s} : Rect{p, area.y, s, area.height});
    pos += sizes[i] + spacing;
  }
  return out;
}

}  // namespace korvan::tui
