#pragma once
// UTF-8 checks for text that comes from outside (file names, program output,
// file contents) before it goes into messages, logs or object keys.

#include <cstddef>
#include <string>
#include <string_view>

namespace korvan::core {

// Length of the valid UTF-8 sequence at the start of `s` (1 to 4), or 0 when
// `s` is empty or starts with an invalid, overlong or surrogate sequence.
std::size_t utf8_sequence(std::string_view s);

bool is_valid_utf8(std::string_view text);

// `text` with every byte that does not start a valid sequence replaced by
// U+FFFD (one replacement per such byte).
std::string lossy_utf8(std::string_view text);

}  // namespace korvan::core
