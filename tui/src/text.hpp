#pragma once
// Display width of text and cuts at character boundaries.
//
// Widths follow the terminal's rules closely enough for our views: combining
// marks and joiners take no column, East Asian wide and emoji characters take
// two, everything else one. Control characters never reach the terminal: the
// toolkit draws them as U+FFFD (a log line could otherwise carry escape
// sequences that move the cursor or change the terminal's modes).

#include <cstddef>
#include <string>
#include <string_view>

namespace korvan::tui {

// Columns a character takes: 0, 1 or 2. Control characters count as 1 (they
// are drawn as U+FFFD).
int char_width(char32_t c);
bool is_control(char32_t c);
// Columns `text` takes once drawn.
std::size_t display_width(std::string_view text);
// Number of characters (code points) in `text`.
std::size_t char_count(std::string_view text);
// The first `n` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t n);
// The first at most `max_bytes` bytes of `text`, moved back to the start of a
// character that the cut would split.
std::string_view first_bytes(std::string_view text, std::size_t max_bytes);
// `text` with leading blanks (space, tab, newline) removed.
std::string_view trim_start(std::string_view text);
void append_utf8(std::string& out, char32_t c);

}  // namespace korvan::tui
