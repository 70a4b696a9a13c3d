#pragma once
// Strict base64 (RFC 4648) in the two alphabets the program meets: standard
// ('+', '/') and URL-safe ('-', '_'), with or without '=' padding.
//
// Decoding accepts only canonical text: no characters outside the alphabet (no
// whitespace or line breaks either), padding exactly as the mode demands, and
// no set bits beyond the data in the last character. So every byte string has
// exactly one accepted text per mode, and a text that decodes re-encodes to
// itself.

#include <string>
#include <string_view>
#include <system_error>

#include "core/src/error.hpp"

namespace korvan::core {

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding {
  Required,  // whole groups of four, '=' exactly where the data ends short
  None,      // no '=' at all
};

enum class Base64Errc {
  InvalidSymbol = 1,  // a character outside the alphabet, or '=' in the middle
  InvalidLength,      // one character left over in the last group
  InvalidLastSymbol,  // the last character carries bits beyond the data
  InvalidPadding,     // padding missing, superfluous or not allowed
};
const std::error_category& base64_category();
std::error_code make_error_code(Base64Errc e);

}  // namespace korvan::core

template <>
struct std::is_error_code_enum<korvan::core::Base64Errc> : std::true_type {};

namespace korvan::core {

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Required);

// The decoded bytes, or an error whose message names the fault and its offset:
// "Invalid symbol 61, offset 43.", "Invalid input length: 5",
// "Invalid last symbol 66, offset 2.", "Invalid padding".
Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
                                  Base64Padding padding = Base64Padding::Required);

}  // namespace korvan::core
