#include "tui/src/input.hpp"

#include <term.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/src/utf8.hpp"

// term.h defines macros for every capability name; none of them is used below.
#undef lines
#undef columns

namespace korvan::tui {
namespace {

// The terminal's key strings from terminfo. setupterm keeps global state, so
// it runs once per process; a terminal it does not know adds nothing.
const std::vector<std::pair<std::string, KeyCode>>& terminfo_keys() {
  static std::once_flag once;
  static std::vector<std::pair<std::string, KeyCode>> keys;
  std::call_once(once, [] {
    const char* term = std::getenv("TERM");
    if (term == nullptr || *term == '\0') return;
    int err = 0;
    // -1 as the file descriptor: look the entry up without touching a terminal.
    if (setupterm(term, -1, &err) != 0) return;
    const std::pair<const char*, KeyCode> caps[] = {
        {"kcuu1", KeyCode::Up},     {"kcud1", KeyCode::Down},   {"kcub1", KeyCode::Left},
        {"kcuf1", KeyCode::Right},  {"kpp", KeyCode::PageUp},   {"knp", KeyCode::PageDown},
        {"khome", KeyCode::Home},   {"kend", KeyCode::End},     {"kich1", KeyCode::Insert},
        {"kdch1", KeyCode::Delete},
    };
    for (const auto& [cap, code] : caps) {
      const char* s = tigetstr(const_cast<char*>(cap));
      if (s == nullptr || s == reinterpret_cast<char*>(-1) || *s == '\0') continue;
      keys.emplace_back(s, code);
    }
  });
  return keys;
}

KeyEvent key(KeyCode code, std::uint8_t mods = 0) { return KeyEvent{code, 0, mods, KeyKind::Press}; }
KeyEvent chr(char32_t c, std::uint8_t mods = 0) { return KeyEvent{KeyCode::Char, c, mods, KeyKind::Press}; }

// xterm encodes modifiers as 1 + (shift | alt << 1 | control << 2).
std::uint8_t xterm_modifiers(int param) {
  if (param < 2) return 0;
  const int bits = param - 1;
  std::uint8_t m = 0;
  if (bits & 1) m |= key_mod::kShift;
  if (bits & 2) m |= key_mod::kAlt;
  if (bits & 4) m |= key_mod::kControl;
  return m;
}

// A control byte as the key that produced it.
KeyEvent control_byte(unsigned char b) {
  switch (b) {
    case '\r':
    case '\n': return key(KeyCode::Enter);
    case '\t': return key(KeyCode::Tab);
    case 0x08:
    case 0x7F: return key(KeyCode::Backspace);
    case 0x00: return chr(U' ', key_mod::kControl);
    default: break;
  }
  if (b >= 0x01 && b <= 0x1A) return chr(static_cast<char32_t>('a' + b - 1), key_mod::kControl);
  return chr(static_cast<char32_t>(b + 0x40), key_mod::kControl);  // 0x1C..0x1F: \ ] ^ _
}

// Parses "ESC [ params final" or "ESC O final" starting at `i` (at the ESC).
// Returns the bytes used, or 0 when the sequence is incomplete.
std::size_t parse_escape_sequence(std::string_view s, std::size_t i, KeyEvent& out) {
  const char intro = s[i + 1];
  std::size_t j = i + 2;
  std::vector<int> params;
  int cur = -1;
  while (j < s.size()) {
    const auto c = static_cast<unsigned char>(s[j]);
    if (c >= '0' && c <= '9') {
      cur = (cur < 0 ? 0 : cur) * 10 + (c - '0');
      if (cur > 10000) cur = 10000;
    } else if (c == ';') {
      params.push_back(cur < 0 ? 1 : cur);
      cur = -1;
    } else if (c >= 0x40 && c <= 0x7E) {
      break;
    } else if (c < 0x20 || c > 0x7E) {
      return j - i;  // not a sequence after all; drop what was read
    }
    ++j;
  }
  if (j >= s.size()) return 0;
  if (cur >= 0) params.push_back(cur);
  const char final = s[j];
  const std::uint8_t mods = params.size() >= 2 ? xterm_modifiers(params[1]) : 0;
  out = key(KeyCode::Unknown, mods);
  switch (final) {
    case 'A': out.code = KeyCode::Up; break;
    case 'B': out.code = KeyCode::Down; break;
    case 'C': out.code = KeyCode::Right; break;
    case 'D': out.code = KeyCode::Left; break;
    case 'H': out.code = KeyCode::Home; break;
    case 'F': out.code = KeyCode::End; break;
    case '~':
      if (intro != '[' || params.empty()) break;
      switch (params[0]) {
        case 1:
        case 7: out.code = KeyCode::Home; break;
        case 2: out.code = KeyCode::Insert; break;
        case 3: out.code = KeyCode::Delete; break;
        case 4:
        case 8: out.code = KeyCode::End; break;
        case 5: out.code = KeyCode::PageUp; break;
        case 6: out.code = KeyCode::PageDown; break;
        default: break;
      }
      break;
    default: break;
  }
  return j + 1 - i;
}

}  // namespace

InputParser::InputParser() : InputParser(terminfo_keys()) {}

InputParser::InputParser(std::vector<std::pair<std::string, KeyCode>> extra_keys) : keys_(std::move(extra_keys)) {
  std::stable_sort(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::vector<Event> InputParser::parse(std::string_view s) const {
  std::vector<Event> out;
  auto push = [&out](KeyEvent k) {
    out.push_back(Event{k.code == KeyCode::Unknown ? Event::Type::Other : Event::Type::Key, k});
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == 0x1B) {
      const auto known = std::find_if(keys_.begin(), keys_.end(),
                                      [&](const auto& k) { return s.substr(i).starts_with(k.first); });
      if (known != keys_.end() && known->first.size() > 1) {
        push(key(known->second));
        i += known->first.size();
        continue;
      }
      if (i + 1 >= s.size()) {
        push(key(KeyCode::Esc));
        ++i;
        continue;
      }
      const char next = s[i + 1];
      if (next == '[' || next == 'O') {
        KeyEvent k;
        const std::size_t used = parse_escape_sequence(s, i, k);
        if (used == 0) {  // cut off: nothing more will complete it in this read
          push(key(KeyCode::Unknown));
          break;
        }
        push(k);
        i += used;
        continue;
      }
      // ESC before another key is how terminals send Alt.
      std::size_t j = i + 1;
      const auto nb = static_cast<unsigned char>(s[j]);
      KeyEvent k;
      if (nb < 0x20 || nb == 0x7F) {
        k = control_byte(nb);
        ++j;
      } else {
        k = chr(core::decode_utf8_lossy(s, j));
      }
      k.modifiers |= key_mod::kAlt;
      push(k);
      i = j;
      continue;
    }
    if (b < 0x20 || b == 0x7F) {
      push(control_byte(b));
      ++i;
      continue;
    }
    push(chr(core::decode_utf8_lossy(s, i)));
  }
  return out;
}

}  // namespace korvan::tui
