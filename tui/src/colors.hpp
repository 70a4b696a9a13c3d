#pragma once
// Whether plain (non full-screen) output may be coloured.

#include <functional>
#include <optional>
#include <string>

namespace korvan::tui {

// Reads the environment at each call. The first rule that applies decides:
// NO_COLOR set: no; FORCE_COLOR set: yes; CI set: yes; TERM set: yes unless it
// is exactly "dumb"; otherwise no. A variable counts as set when it is present
// with valid UTF-8, whatever its value (empty, "0" and "false" included).
bool colors_enabled();

// The same decision over an injected environment (name to raw value).
bool colors_enabled(const std::function<std::optional<std::string>(const char*)>& getenv);

}  // namespace korvan::tui
