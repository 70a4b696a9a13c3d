#pragma once
// Styled cells: the 16-colour palette, text modifiers and a Style that names
// only the attributes it sets (an unset attribute keeps what the cell has).

#include <cstdint>
#include <optional>
#include <string>

namespace korvan::tui {

// The standard 16-colour palette by index, plus the terminal's default.
enum class Color : std::uint8_t {
  Black = 0,
  Red = 1,
  Green = 2,
  Yellow = 3,
  Blue = 4,
  Magenta = 5,
  Cyan = 6,
  Gray = 7,
  DarkGray = 8,
  LightRed = 9,
  LightGreen = 10,
  LightYellow = 11,
  LightBlue = 12,
  LightMagenta = 13,
  LightCyan = 14,
  White = 15,
  Reset = 255,
};

// Modifier bits.
namespace mod {
inline constexpr std::uint16_t kBold = 1 << 0;
inline constexpr std::uint16_t kDim = 1 << 1;
inline constexpr std::uint16_t kItalic = 1 << 2;
inline constexpr std::uint16_t kUnderlined = 1 << 3;
inline constexpr std::uint16_t kReversed = 1 << 4;
inline constexpr std::uint16_t kCrossedOut = 1 << 5;
}  // namespace mod

struct Style {
  std::optional<Color> fg{};
  std::optional<Color> bg{};
  std::optional<Color> underline_color{};
  std::uint16_t add_modifier = 0;  // turned on
  std::uint16_t sub_modifier = 0;  // turned off

  // This style with `other`'s set attributes laid over it.
  Style patch(const Style& other) const;
  bool operator==(const Style&) const = default;
};

inline Style fg(Color c) { return Style{.fg = c}; }
inline Style fg_bold(Color c) { return Style{.fg = c, .add_modifier = mod::kBold}; }

// One screen cell: a grapheme (the empty text marks the second column of a
// wide character) and its resolved attributes.
struct Cell {
  std::string symbol = " ";
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  Color underline_color = Color::Reset;
  std::uint16_t modifier = 0;

  void set_style(const Style& style);
  bool operator==(const Cell&) const = default;
};

}  // namespace korvan::tui
