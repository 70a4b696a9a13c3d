#pragma once
// JSON text helpers shared by the readers' messages and the writers.

#include <string>
#include <string_view>

namespace korvan::core {

// Appends `s` as a quoted JSON string: quotes, backslashes and control
// characters escaped, everything else (UTF-8 included) copied as it is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace korvan::core
