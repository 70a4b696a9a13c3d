#pragma once
// UTF-8 text checks and decoding shared by readers and the terminal toolkit.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvan::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// Length of the well-formed character starting at `pos` (1–4), or 0 where the
// bytes there are not one.
std::size_t utf8_char_length(std::string_view s, std::size_t pos);

// `s` with every byte that does not start a well-formed sequence replaced by
// U+FFFD (one replacement per such byte), for outside text (file names,
// program output) on its way into messages, logs or object keys.
std::string lossy_utf8(std::string_view s);

// Decodes the character at `pos` and advances `pos` past it. A malformed or
// truncated sequence yields U+FFFD and advances by one byte, so every input
// decodes to something and the loop always ends.
char32_t decode_utf8_lossy(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of code point `cp` (at most U+10FFFF; callers pass
// decoded or checked values).
void append_utf8(std::string& out, char32_t cp);

// The largest byte count <= `max_bytes` that does not end inside a multi-byte
// character of `s`.
std::size_t utf8_floor(std::string_view s, std::size_t max_bytes);

}  // namespace korvan::core
