#include "observability/src/format.hpp"

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "core/src/utf8.hpp"

namespace korvan::obs {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

std::string paint(bool ansi, std::string_view style, std::string_view text) {
  if (!ansi) return std::string(text);
  return fmt::format("{}{}{}", style, text, kReset);
}

// The spans an event sits in, outermost first, with a snapshot of their fields.
struct SpanView {
  const SpanData* span;
  std::vector<OwnedField> fields;
};

std::vector<SpanView> span_chain(const SpanData* innermost) {
  std::vector<SpanView> out;
  for (const SpanData* s = innermost; s; s = s->parent.get()) out.push_back({s, s->snapshot()});
  return {out.rbegin(), out.rend()};
}


// True for texts that are JSON literals as they stand: true, false and numbers
// (a float field may read "inf" or "nan", which JSON has no literal for).
bool json_literal(std::string_view v) {
  if (v == "true" || v == "false") return true;
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    return i > start;
  };
  if (i < v.size() && v[i] == '-') ++i;
  if (!digits()) return false;
  if (i < v.size() && v[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == v.size();
}

void append_json_field(std::string& out, std::string_view key, std::string_view value, bool raw) {
  out += json_quote(key);
  out += ':';
  out += raw && json_literal(value) ? std::string(value) : json_quote(value);
}

std::string json_span(const SpanView& v) {
  std::string out = "{";
  for (const auto& f : v.fields) {
    append_json_field(out, f.key, f.value, f.raw);
    out += ',';
  }
  out += "\"name\":" + json_quote(v.span->name) + "}";
  return out;
}

std::string format_json(const EventRecord& e, const FormatOptions& o) {
  std::string out = "{\"timestamp\":\"" + format_timestamp(e.time) + "\",\"level\":\"" +
                    std::string(level_label(e.level)) + "\",\"fields\":{\"message\":" +
                    json_quote(e.message);
  for (const auto& f : e.fields) {
    out += ',';
    append_json_field(out, f.key, f.value, f.raw);
  }
  out += '}';
  if (o.display_target) out += ",\"target\":" + json_quote(e.target);
  if (o.display_location) {
    out += ",\"filename\":" + json_quote(e.file);
    out += fmt::format(",\"line_number\":{}", e.line);
  }
  if (e.span) {
    auto chain = span_chain(e.span);
    out += ",\"span\":" + json_span(chain.back());
    out += ",\"spans\":[";
    for (size_t i = 0; i < chain.size(); ++i) {
      if (i) out += ',';
      out += json_span(chain[i]);
    }
    out += ']';
  }
  out += "}\n";
  return out;
}

std::string format_text(const EventRecord& e, const FormatOptions& o) {
  std::string out = paint(o.ansi, kDim, format_timestamp(e.time));
  out += ' ';
  out += paint(o.ansi, level_colour(e.level), fmt::format("{:>5}", level_label(e.level)));
  out += ' ';
  if (e.span) {
    for (const auto& v : span_chain(e.span)) {
      out += paint(o.ansi, kBold, v.span->name);
      if (!v.fields.empty()) {
        std::string fields;
        for (const auto& f : v.fields) fields += (fields.empty() ? "" : " ") + f.key + "=" + f.value;
        out += paint(o.ansi, kBold, "{") + fields + paint(o.ansi, kBold, "}");
      }
      out += paint(o.ansi, kDim, ":");
    }
    out += ' ';
  }
  if (o.display_target) out += paint(o.ansi, kDim, std::string(e.target) + ":") + " ";
  if (o.display_location) out += paint(o.ansi, kDim, fmt::format("{}:{}:", e.file, e.line)) + " ";
  out += e.message;
  for (const auto& f : e.fields)
    out += " " + paint(o.ansi, kItalic, std::string(f.key)) + "=" + f.value;
  out += '\n';
  return out;
}

std::string format_pretty(const EventRecord& e, const FormatOptions& o) {
  std::string out = "  " + paint(o.ansi, kDim, format_timestamp(e.time)) + " " +
                    paint(o.ansi, level_colour(e.level), fmt::format("{:>5}", level_label(e.level))) +
                    " ";
  if (o.display_target) out += paint(o.ansi, level_colour(e.level), std::string(e.target) + ":") + " ";
  out += paint(o.ansi, level_colour(e.level), e.message);
  for (const auto& f : e.fields)
    out += ", " + paint(o.ansi, kItalic, std::string(f.key) + ":") + " " + f.value;
  out += '\n';
  out += "    " + paint(o.ansi, kDim, "at") + " " + fmt::format("{}:{}", e.file, e.line) + "\n";
  if (e.span) {
    auto chain = span_chain(e.span);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      out += "    " + paint(o.ansi, kDim, "in") + " ";
      std::string name = o.display_target ? it->span->target + "::" + it->span->name : it->span->name;
      out += paint(o.ansi, kBold, name);
      if (!it->fields.empty()) {
        out += " " + paint(o.ansi, kDim, "with") + " ";
        bool first = true;
        for (const auto& f : it->fields) {
          if (!first) out += ", ";
          first = false;
          out += paint(o.ansi, kItalic, f.key + ":") + " " + f.value;
        }
      }
      out += '\n';
    }
  }
  out += '\n';
  return out;
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = core::utf8_char_length(text, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out += text.substr(i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string format_event(LogFormat format, const EventRecord& event, const FormatOptions& options) {
  switch (format) {
    case LogFormat::Json: return format_json(event, options);
    case LogFormat::Text: return format_text(event, options);
    case LogFormat::Pretty: return format_pretty(event, options);
  }
  return format_json(event, options);
}

}  // namespace korvan::obs

