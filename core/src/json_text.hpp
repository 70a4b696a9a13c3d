#pragma once
// JSON text helpers shared by the readers' messages and the writers.

#include <string>
#include <string_view>

namespace korvan::core {

// Appends `s` as a quoted JSON string, escaped as JSON requires: quote,
// backslash and control characters (\b \f \n \r \t in their short forms,
// the others as \u00XX); other characters are copied as they are, and bytes
// that are not UTF-8 become U+FFFD, so the result is always valid JSON text.
void append_json_string(std::string& out, std::string_view s);

}  // namespace korvan::core
