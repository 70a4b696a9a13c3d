#include "tui/src/style.hpp"

namespace korvan::tui {

Style Style::patch(const Style& other) const {
  Style out = *this;
  if (other.fg) out.fg = other.fg;
  if (other.bg) out.bg = other.bg;
  if (other.underline_color) out.underline_color = other.underline_color;
  out.add_modifier = static_cast<std::uint16_t>((out.add_modifier & ~other.sub_modifier) | other.add_modifier);
  out.sub_modifier = static_cast<std::uint16_t>((out.sub_modifier & ~other.add_modifier) | other.sub_modifier);
  return out;
}

void Cell::set_style(const Style& style) {
  if (style.fg) fg = *style.fg;
  if (style.bg) bg = *style.bg;
  if (style.underline_color) underline_color = *style.underline_color;
  modifier = static_cast<std::uint16_t>((modifier | style.add_modifier) & ~style.sub_modifier);
}

}  // namespace korvan::tui
