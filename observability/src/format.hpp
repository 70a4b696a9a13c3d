#pragma once
// The three line formats of log events. Library-private.
//
//   Json:   one object per line: "timestamp", "level", "fields" (with
//           "message"), "target", "filename", "line_number", "span", "spans".
//   Text:   one line: timestamp, level, spans, target, location, message, fields.
//   Pretty: several lines: the event, "at file:line", one "in span" line per
//           enclosing span, then a blank line.
// None shows thread names or ids.

#include <chrono>
#include <string>

#include "observability/src/config.hpp"
#include "observability/src/log_internal.hpp"

namespace korvan::obs {

struct FormatOptions {
  bool display_target = true;
  bool display_location = true;  // Json and Text; Pretty always shows it
  bool ansi = false;             // Pretty and Text only; Json never
};

// Every format ends its text with a newline.
std::string format_event(LogFormat format, const EventRecord& event, const FormatOptions& options);

// RFC 3339 in UTC with microseconds: "2024-03-09T17:01:02.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point t);

// A JSON string literal, quotes included. Bytes that are not UTF-8 become
// U+FFFD so that every line stays valid JSON.
std::string json_quote(std::string_view text);

}  // namespace korvan::obs
