#pragma once
// Terminal input: the bytes a terminal in raw mode sends, turned into key
// events. Raw mode delivers Ctrl+C as the byte 0x03, so it arrives here as the
// key "c" with the Control modifier and never as a signal.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::tui {

enum class KeyCode {
  Char,  // `ch` holds the character
  Enter,
  Esc,
  Backspace,
  Tab,
  Up,
  Down,
  Left,
  Right,
  PageUp,
  PageDown,
  Home,
  End,
  Insert,
  Delete,
  Unknown,  // a sequence we do not know
};

namespace key_mod {
inline constexpr std::uint8_t kShift = 1 << 0;
inline constexpr std::uint8_t kControl = 1 << 1;
inline constexpr std::uint8_t kAlt = 1 << 2;
}  // namespace key_mod

enum class KeyKind { Press, Repeat, Release };

struct KeyEvent {
  KeyCode code = KeyCode::Unknown;
  char32_t ch = 0;
  std::uint8_t modifiers = 0;
  KeyKind kind = KeyKind::Press;

  bool has(std::uint8_t m) const { return (modifiers & m) != 0; }
  bool operator==(const KeyEvent&) const = default;
};

struct Event {
  enum class Type { Key, Resize, Other };
  Type type = Type::Other;
  KeyEvent key;
  bool operator==(const Event&) const = default;
};

// Splits input bytes into events. Sequences are matched against the
// terminal's own key strings (from terminfo, when it knows the terminal) and
// the common xterm forms. An escape byte with nothing after it in the same
// read is the Esc key.
class InputParser {
 public:
  // Key strings for the terminal named by $TERM, looked up once per process.
  InputParser();
  // Only the built-in forms (tests, unknown terminals).
  explicit InputParser(std::vector<std::pair<std::string, KeyCode>> extra_keys);

  std::vector<Event> parse(std::string_view bytes) const;

 private:
  std::vector<std::pair<std::string, KeyCode>> keys_;  // longest first
};

}  // namespace korvan::tui
