#include "core/src/json_reader.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/src/float_text.hpp"
#include "core/src/json_text.hpp"
#include "core/src/utf8.hpp"

namespace korvan::core {

// ---------------------------------------------------------------------------
// Errors

namespace {

class JsonCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "json"; }
  std::string message(int c) const override {
    switch (static_cast<JsonErrc>(c)) {
      case JsonErrc::Syntax: return "malformed JSON";
      case JsonErrc::Data: return "JSON does not fit the expected record";
      case JsonErrc::Eof: return "JSON text ends early";
    }
    return "JSON error";
  }
};

// How messages list names: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

// Decodes one UTF-8 sequence of a valid string at `i`, advancing `i`.
uint32_t decode_utf8(std::string_view s, size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  i += len;
  return cp;
}

// A string quoted and escaped for messages: control characters and other
// invisible code points are shown as escapes so a message stays one line.
std::string quote_for_message(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  const bool valid = is_valid_utf8(s);
  while (i < s.size()) {
    uint32_t cp = valid ? decode_utf8(s, i) : static_cast<unsigned char>(s[i++]);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || (!valid && cp >= 0x80)) {
      out += "\\u{";
      std::string digits;
      do {
        digits.insert(digits.begin(), hex[cp & 0xF]);
        cp >>= 4;
      } while (cp);
      out += digits + "}";
      continue;
    }
    append_utf8(out, cp);
  }
  out += "\"";
  return out;
}


constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";

}  // namespace

const std::error_category& json_category() {
  static JsonCategory category;
  return category;
}

std::error_code make_error_code(JsonErrc e) { return {static_cast<int>(e), json_category()}; }

std::string JsonError::display() const {
  if (!has_position()) return message_;
  return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

Error JsonError::to_error() const { return Error::make(display(), make_error_code(kind_)); }

JsonError JsonError::missing_field(std::string_view key) {
  return JsonError("missing field `" + std::string(key) + "`");
}
JsonError JsonError::duplicate_field(std::string_view key) {
  return JsonError("duplicate field `" + std::string(key) + "`");
}
JsonError JsonError::unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  if (expected.empty()) return JsonError("unknown field `" + std::string(key) + "`, there are no fields");
  return JsonError("unknown field `" + std::string(key) + "`, expected " + one_of(expected));
}
JsonError JsonError::unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  if (expected.empty()) return JsonError("unknown variant `" + std::string(name) + "`, there are no variants");
  return JsonError("unknown variant `" + std::string(name) + "`, expected " + one_of(expected));
}
JsonError JsonError::invalid_length(size_t length, std::string_view expected) {
  return JsonError("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}
JsonError JsonError::invalid_type(std::string_view found, std::string_view expected) {
  return JsonError("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}
JsonError JsonError::invalid_value(std::string_view found, std::string_view expected) {
  return JsonError("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

// ---------------------------------------------------------------------------
// Values

double JsonValue::as_double() const {
  switch (kind()) {
    case Kind::Unsigned: return static_cast<double>(as_unsigned());
    case Kind::Signed: return static_cast<double>(as_signed());
    case Kind::Float: return as_float();
    default: return 0;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (kind() != Kind::Object) return nullptr;
  const JsonValue* found = nullptr;
  for (const auto& [k, v] : as_object())
    if (k == key) found = &v;
  return found;
}

std::string JsonValue::describe() const {
  switch (kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(as_unsigned()) + "`";
    case Kind::Signed: return "integer `" + std::to_string(as_signed()) + "`";
    case Kind::Float: return "floating point `" + format_float_shortest(as_float()) + "`";
    case Kind::String: return "string " + quote_for_message(as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

namespace {
void dump_into(std::string& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case JsonValue::Kind::Unsigned: out += std::to_string(v.as_unsigned()); break;
    case JsonValue::Kind::Signed: out += std::to_string(v.as_signed()); break;
    case JsonValue::Kind::Float:
      out += std::isfinite(v.as_float()) ? format_float_shortest(v.as_float()) : "null";
      break;
    case JsonValue::Kind::String: append_json_string(out, v.as_string()); break;
    case JsonValue::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        dump_into(out, e);
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        dump_into(out, e);
      }
      out += '}';
      break;
    }
  }
}
}  // namespace

std::string JsonValue::dump() const {
  std::string out;
  dump_into(out, *this);
  return out;
}

std::string JsonNumber::describe() const {
  switch (kind) {
    case Kind::Unsigned: return JsonValue::unsigned_int(u).describe();
    case Kind::Signed: return JsonValue::signed_int(i).describe();
    case Kind::Float: return JsonValue::floating(f).describe();
  }
  return {};
}

// ---------------------------------------------------------------------------
// Shared conversions

JsonResult<uint64_t> JsonSource::read_unsigned(uint64_t max, std::string_view kind) {
  auto n = KORVAN_TRY(read_number(kind));
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      if (n.u <= max) return n.u;
      return place(JsonError::invalid_value(n.describe(), kind));
    case JsonNumber::Kind::Signed: return place(JsonError::invalid_value(n.describe(), kind));
    case JsonNumber::Kind::Float: return place(JsonError::invalid_type(n.describe(), kind));
  }
  return place(JsonError::invalid_type(n.describe(), kind));
}

JsonResult<int64_t> JsonSource::read_signed(int64_t min, int64_t max, std::string_view kind) {
  auto n = KORVAN_TRY(read_number(kind));
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      if (n.u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(n.u);
      return place(JsonError::invalid_value(n.describe(), kind));
    case JsonNumber::Kind::Signed:
      if (n.i >= min && n.i <= max) return n.i;
      return place(JsonError::invalid_value(n.describe(), kind));
    case JsonNumber::Kind::Float: return place(JsonError::invalid_type(n.describe(), kind));
  }
  return place(JsonError::invalid_type(n.describe(), kind));
}

JsonResult<double> JsonSource::read_f64() {
  auto n = KORVAN_TRY(read_number("f64"));
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: return static_cast<double>(n.u);
    case JsonNumber::Kind::Signed: return static_cast<double>(n.i);
    case JsonNumber::Kind::Float: return n.f;
  }
  return n.f;
}

namespace {
JsonResult<size_t> match_name(std::string_view name, std::span<const std::string_view> names) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return JsonError::unknown_variant(name, names);
}
}  // namespace

// ---------------------------------------------------------------------------
// Text reader

struct JsonReader::Impl {
  struct Frame {
    bool object;
    bool first = true;
  };

  std::string_view text;
  size_t index = 0;
  uint32_t remaining_depth;
  std::vector<Frame> frames;
  // A member's key has been read; its colon comes before the next value.
  bool colon_pending = false;

  Impl(std::string_view t, JsonOptions o) : text(t), remaining_depth(o.depth_budget) {}

  bool at_end() const { return index >= text.size(); }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text[index]); }
  int next_char() { return at_end() ? -1 : static_cast<unsigned char>(text[index++]); }
  int skip_ws() {
    while (!at_end()) {
      char c = text[index];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++index;
    }
    return -1;
  }

  // Line from 1; column counts the bytes of the line before offset `i`, so an
  // error placed after a character reports that character's column.
  JsonError at(size_t i, JsonError err) const {
    uint32_t line = 1;
    size_t line_start = 0;
    for (size_t k = 0; k < i && k < text.size(); ++k)
      if (text[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    err.set_position(line, static_cast<uint32_t>(i - line_start));
    return err;
  }
  // An error about what has just been consumed.
  JsonError error(std::string_view msg, JsonErrc kind = JsonErrc::Syntax) const {
    return at(index, JsonError(std::string(msg), kind));
  }
  // An error about the next, not yet consumed, character.
  JsonError peek_error(std::string_view msg, JsonErrc kind = JsonErrc::Syntax) const {
    return at(std::min(text.size(), index + 1), JsonError(std::string(msg), kind));
  }
  JsonError fix(JsonError err) const {
    if (err.has_position()) return err;
    return at(index, std::move(err));
  }

  JsonStatus enter() {
    if (--remaining_depth == 0) return peek_error("recursion limit exceeded");
    return {};
  }

  JsonStatus prepare_value() {
    if (!colon_pending) return {};
    colon_pending = false;
    switch (skip_ws()) {
      case ':': ++index; return {};
      case -1: return peek_error(kEofObject, JsonErrc::Eof);
      default: return peek_error("expected `:`");
    }
  }

  JsonStatus parse_ident(std::string_view rest) {
    for (char expected : rest) {
      int c = next_char();
      if (c == -1) return error(kEofValue, JsonErrc::Eof);
      if (c != static_cast<unsigned char>(expected)) return error("expected ident");
    }
    return {};
  }

  // The number after an optional '-' (already consumed when !positive).
  JsonResult<JsonNumber> parse_number(bool positive) {
    const size_t digits_start = index;
    int c = next_char();
    if (c == -1) return error(kEofValue, JsonErrc::Eof);
    bool overflow = false;
    uint64_t significand = 0;
    if (c == '0') {
      int p = peek();
      if (p >= '0' && p <= '9') return peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<uint64_t>(c - '0');
      while (true) {
        int p = peek();
        if (p < '0' || p > '9') break;
        auto digit = static_cast<uint64_t>(p - '0');
        if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        ++index;
      }
    } else {
      return error(kInvalidNumber);
    }

    bool is_float = overflow;
    if (peek() == '.') {
      is_float = true;
      ++index;
      bool any = false;
      while (peek() >= '0' && peek() <= '9') {
        ++index;
        any = true;
      }
      if (!any) return at_end() ? peek_error(kEofValue, JsonErrc::Eof) : peek_error(kInvalidNumber);
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++index;
      if (peek() == '+' || peek() == '-') ++index;
      int d = next_char();
      if (d == -1) return error(kEofValue, JsonErrc::Eof);
      if (d < '0' || d > '9') return error(kInvalidNumber);
      while (peek() >= '0' && peek() <= '9') ++index;
    }

    JsonNumber n{JsonNumber::Kind::Unsigned};
    if (!is_float) {
      if (positive) {
        n.u = significand;
        return n;
      }
      // -0 and magnitudes below INT64_MIN become floats.
      if (significand != 0 && significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
        n.kind = JsonNumber::Kind::Signed;
        n.i = significand == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                  : -static_cast<int64_t>(significand);
        return n;
      }
    }
    std::string literal(text.substr(digits_start, index - digits_start));
    errno = 0;
    double v = std::strtod(literal.c_str(), nullptr);
    if (std::isinf(v)) return error("number out of range");
    n.kind = JsonNumber::Kind::Float;
    n.f = positive ? v : -v;
    return n;
  }

  JsonStatus parse_hex4(uint32_t& out) {
    if (text.size() - index < 4) {
      index = text.size();
      return error(kEofString, JsonErrc::Eof);
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[index + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else {
        index += 4;
        return error(kInvalidEscape);
      }
    }
    index += 4;
    out = v;
    return {};
  }

  JsonStatus parse_unicode_escape(std::string& out) {
    uint32_t n = 0;
    KORVAN_TRY(parse_hex4(n));
    if (n >= 0xDC00 && n <= 0xDFFF) return error(kLoneSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return {};
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (at_end()) return error(kEofString, JsonErrc::Eof);
    if (peek() != '\\') {
      ++index;
      return error("unexpected end of hex escape");
    }
    ++index;
    if (at_end()) return error(kEofString, JsonErrc::Eof);
    if (peek() != 'u') {
      ++index;
      return error("unexpected end of hex escape");
    }
    ++index;
    uint32_t n2 = 0;
    KORVAN_TRY(parse_hex4(n2));
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
    append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
  }

  // The rest of a string whose opening quote has been consumed.
  JsonResult<std::string> parse_string() {
    std::string out;
    size_t raw_start = index;
    while (true) {
      if (at_end()) return error(kEofString, JsonErrc::Eof);
      auto c = static_cast<unsigned char>(text[index]);
      if (c == '"') {
        out.append(text.substr(raw_start, index - raw_start));
        ++index;
        if (!is_valid_utf8(out)) return error("invalid unicode code point");
        return out;
      }
      if (c == '\\') {
        out.append(text.substr(raw_start, index - raw_start));
        ++index;
        int e = next_char();
        switch (e) {
          case -1: return error(kEofString, JsonErrc::Eof);
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': KORVAN_TRY(parse_unicode_escape(out)); break;
          default: return error(kInvalidEscape);
        }
        raw_start = index;
        continue;
      }
      if (c < 0x20) {
        ++index;
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++index;
    }
  }

  // Consumes a scalar to describe it (or looks at a container's first
  // character) and reports that it is not what was expected.
  JsonError invalid_type(std::string_view expecting) {
    std::string found;
    switch (peek()) {
      case 'n': {
        ++index;
        if (auto st = parse_ident("ull"); !st) return std::move(st).error();
        found = "null";
        break;
      }
      case 't': {
        ++index;
        if (auto st = parse_ident("rue"); !st) return std::move(st).error();
        found = "boolean `true`";
        break;
      }
      case 'f': {
        ++index;
        if (auto st = parse_ident("alse"); !st) return std::move(st).error();
        found = "boolean `false`";
        break;
      }
      case '-': {
        ++index;
        auto n = parse_number(false);
        if (!n) return std::move(n).error();
        found = n->describe();
        break;
      }
      case '"': {
        ++index;
        auto s = parse_string();
        if (!s) return std::move(s).error();
        found = "string " + quote_for_message(*s);
        break;
      }
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        int p = peek();
        if (p >= '0' && p <= '9') {
          auto n = parse_number(true);
          if (!n) return std::move(n).error();
          found = n->describe();
          break;
        }
        return peek_error(kExpectedValue);
      }
    }
    return fix(JsonError::invalid_type(found, expecting));
  }

  JsonStatus end_container(const Frame& frame) {
    int c = skip_ws();
    if (frame.object) {
      switch (c) {
        case '}': ++index; return {};
        case ',': return peek_error(kTrailingComma);
        case -1: return peek_error(kEofObject, JsonErrc::Eof);
        default: return peek_error(kTrailingCharacters);
      }
    }
    switch (c) {
      case ']': ++index; return {};
      case ',': {
        ++index;
        return skip_ws() == ']' ? peek_error(kTrailingComma) : peek_error(kTrailingCharacters);
      }
      case -1: return peek_error(kEofList, JsonErrc::Eof);
      default: return peek_error(kTrailingCharacters);
    }
  }

  JsonResult<JsonValue> parse_value() {
    KORVAN_TRY(prepare_value());
    int c = skip_ws();
    switch (c) {
      case -1: return peek_error(kEofValue, JsonErrc::Eof);
      case 'n': ++index; KORVAN_TRY(parse_ident("ull")); return JsonValue::null();
      case 't': ++index; KORVAN_TRY(parse_ident("rue")); return JsonValue::boolean(true);
      case 'f': ++index; KORVAN_TRY(parse_ident("alse")); return JsonValue::boolean(false);
      case '"': {
        ++index;
        return JsonValue::string(KORVAN_TRY(parse_string()));
      }
      case '-': {
        ++index;
        return to_value(KORVAN_TRY(parse_number(false)));
      }
      case '[': {
        KORVAN_TRY(enter());
        ++index;
        frames.push_back({false});
        JsonValue out = JsonValue::array();
        while (true) {
          auto more = next_element();
          if (!more) return fail(std::move(more).error());
          if (!*more) break;
          auto v = parse_value();
          if (!v) return fail(std::move(v).error());
          out.as_array().push_back(std::move(*v));
        }
        KORVAN_TRY(end());
        return out;
      }
      case '{': {
        KORVAN_TRY(enter());
        ++index;
        frames.push_back({true});
        JsonValue out = JsonValue::object();
        std::string key;
        while (true) {
          auto more = next_key(key);
          if (!more) return fail(std::move(more).error());
          if (!*more) break;
          auto v = parse_value();
          if (!v) return fail(std::move(v).error());
          out.as_object().emplace_back(std::move(key), std::move(*v));
        }
        KORVAN_TRY(end());
        return out;
      }
      default:
        if (c >= '0' && c <= '9') return to_value(KORVAN_TRY(parse_number(true)));
        return peek_error(kExpectedValue);
    }
  }

  // Leaves a container of a generic value after a (always placed) syntax error.
  JsonError fail(JsonError err) {
    pop();
    return err;
  }

  static JsonValue to_value(const JsonNumber& n) {
    switch (n.kind) {
      case JsonNumber::Kind::Unsigned: return JsonValue::unsigned_int(n.u);
      case JsonNumber::Kind::Signed: return JsonValue::signed_int(n.i);
      case JsonNumber::Kind::Float: return JsonValue::floating(n.f);
    }
    return JsonValue::null();
  }

  JsonResult<bool> next_key(std::string& key) {
    Frame& frame = frames.back();
    int c = skip_ws();
    if (c == '}') return false;
    if (c == ',' && !frame.first) {
      ++index;
      c = skip_ws();
    } else if (c == -1) {
      return peek_error(kEofObject, JsonErrc::Eof);
    } else if (frame.first) {
      frame.first = false;
    } else {
      return peek_error("expected `,` or `}`");
    }
    switch (c) {
      case '"': {
        ++index;
        key = KORVAN_TRY(parse_string());
        colon_pending = true;
        return true;
      }
      case '}': return peek_error(kTrailingComma);
      case -1: return peek_error(kEofValue, JsonErrc::Eof);
      default: return peek_error("key must be a string");
    }
  }

  JsonResult<bool> next_element() {
    Frame& frame = frames.back();
    int c = skip_ws();
    if (c == ']') return false;
    if (c == ',' && !frame.first) {
      ++index;
      c = skip_ws();
    } else if (c == -1) {
      return peek_error(kEofList, JsonErrc::Eof);
    } else if (frame.first) {
      frame.first = false;
    } else {
      return peek_error("expected `,` or `]`");
    }
    switch (c) {
      case ']': return peek_error(kTrailingComma);
      case -1: return peek_error(kEofValue, JsonErrc::Eof);
      default: return true;
    }
  }

  void pop() {
    frames.pop_back();
    ++remaining_depth;
    colon_pending = false;
  }

  JsonStatus end() {
    Frame frame = frames.back();
    pop();
    return end_container(frame);
  }
};

JsonReader::JsonReader(std::string_view text, JsonOptions options)
    : impl_(std::make_unique<Impl>(text, options)) {}
JsonReader::~JsonReader() = default;

JsonStatus JsonReader::finish() {
  if (impl_->skip_ws() != -1) return impl_->peek_error(kTrailingCharacters);
  return {};
}

JsonError JsonReader::place_here(JsonError err) { return impl_->fix(std::move(err)); }
JsonError JsonReader::place(JsonError err) { return impl_->fix(std::move(err)); }

JsonResult<JsonSource::Container> JsonReader::begin(std::string_view expecting, bool accept_object,
                                                    bool accept_array) {
  auto& d = *impl_;
  KORVAN_TRY(d.prepare_value());
  int c = d.skip_ws();
  if (c == -1) return d.peek_error(kEofValue, JsonErrc::Eof);
  if ((c == '{' && accept_object) || (c == '[' && accept_array)) {
    KORVAN_TRY(d.enter());
    ++d.index;
    d.frames.push_back({c == '{'});
    return c == '{' ? Container::Object : Container::Array;
  }
  return d.invalid_type(expecting);
}

JsonResult<bool> JsonReader::next_key(std::string& key) { return impl_->next_key(key); }
JsonResult<bool> JsonReader::next_element() { return impl_->next_element(); }
JsonStatus JsonReader::end() { return impl_->end(); }

JsonError JsonReader::abort(JsonError err) {
  auto& d = *impl_;
  Impl::Frame frame = d.frames.back();
  d.pop();
  if (err.has_position()) return err;
  // An error about the container as a whole: let the container's end be
  // consumed first so that, for example, a missing key points at the brace.
  (void)d.end_container(frame);
  return d.fix(std::move(err));
}

JsonResult<bool> JsonReader::take_null() {
  auto& d = *impl_;
  KORVAN_TRY(d.prepare_value());
  if (d.skip_ws() != 'n') return false;
  ++d.index;
  KORVAN_TRY(d.parse_ident("ull"));
  return true;
}

JsonResult<bool> JsonReader::read_bool(std::string_view expecting) {
  auto& d = *impl_;
  KORVAN_TRY(d.prepare_value());
  switch (d.skip_ws()) {
    case -1: return d.peek_error(kEofValue, JsonErrc::Eof);
    case 't': ++d.index; KORVAN_TRY(d.parse_ident("rue")); return true;
    case 'f': ++d.index; KORVAN_TRY(d.parse_ident("alse")); return false;
    default: return d.invalid_type(expecting);
  }
}

JsonResult<std::string> JsonReader::read_string(std::string_view expecting) {
  auto& d = *impl_;
  KORVAN_TRY(d.prepare_value());
  switch (d.skip_ws()) {
    case -1: return d.peek_error(kEofValue, JsonErrc::Eof);
    case '"': ++d.index; return d.parse_string();
    default: return d.invalid_type(expecting);
  }
}

JsonResult<JsonNumber> JsonReader::read_number(std::string_view expecting) {
  auto& d = *impl_;
  KORVAN_TRY(d.prepare_value());
  int c = d.skip_ws();
  if (c == -1) return d.peek_error(kEofValue, JsonErrc::Eof);
  if (c == '-') {
    ++d.index;
    return d.parse_number(false);
  }
  if (c >= '0' && c <= '9') return d.parse_number(true);
  return d.invalid_type(expecting);
}

JsonStatus JsonReader::read_unit() {
  auto& d = *impl_;
  KORVAN_TRY(d.prepare_value());
  switch (d.skip_ws()) {
    case -1: return d.peek_error(kEofValue, JsonErrc::Eof);
    case 'n': ++d.index; return d.parse_ident("ull");
    default: return d.invalid_type("unit");
  }
}

JsonResult<size_t> JsonReader::read_identifier(std::span<const std::string_view> names) {
  auto name = KORVAN_TRY(read_string("variant identifier"));
  auto index = match_name(name, names);
  if (!index) return impl_->fix(std::move(index).error());
  return index;
}

JsonResult<size_t> JsonReader::read_variant(std::span<const std::string_view> names) {
  auto& d = *impl_;
  KORVAN_TRY(d.prepare_value());
  switch (d.skip_ws()) {
    case -1: return d.peek_error(kEofValue, JsonErrc::Eof);
    case '"': return read_identifier(names);
    case '{': {
      KORVAN_TRY(d.enter());
      ++d.index;
      auto index = KORVAN_TRY(read_identifier(names));
      d.colon_pending = true;
      KORVAN_TRY(read_unit());
      ++d.remaining_depth;
      switch (d.skip_ws()) {
        case '}': ++d.index; return index;
        case -1: return d.error(kEofObject, JsonErrc::Eof);
        default: return d.error(kExpectedValue);
      }
    }
    default: return d.peek_error(kExpectedValue);
  }
}

JsonResult<JsonValue> JsonReader::read_value() { return impl_->parse_value(); }

JsonStatus JsonReader::skip_value() {
  KORVAN_TRY(impl_->parse_value());
  return {};
}

// ---------------------------------------------------------------------------
// Buffered values

JsonValueSource::JsonValueSource(const JsonValue& root) : root_(&root) {}

const JsonValue* JsonValueSource::take() {
  if (frames_.empty()) {
    KORVAN_CHECK(!root_taken_);
    root_taken_ = true;
    return root_;
  }
  KORVAN_CHECK(pending_ != nullptr);
  const JsonValue* v = pending_;
  pending_ = nullptr;
  return v;
}

JsonResult<JsonSource::Container> JsonValueSource::begin(std::string_view expecting, bool accept_object,
                                                         bool accept_array) {
  const JsonValue* v = take();
  if (v->kind() == JsonValue::Kind::Object && accept_object) {
    frames_.push_back({v});
    return Container::Object;
  }
  if (v->kind() == JsonValue::Kind::Array && accept_array) {
    frames_.push_back({v});
    return Container::Array;
  }
  return JsonError::invalid_type(v->describe(), expecting);
}

JsonResult<bool> JsonValueSource::next_key(std::string& key) {
  Frame& f = frames_.back();
  const auto& members = f.container->as_object();
  if (f.next >= members.size()) return false;
  key = members[f.next].first;
  pending_ = &members[f.next].second;
  ++f.next;
  return true;
}

JsonResult<bool> JsonValueSource::next_element() {
  Frame& f = frames_.back();
  const auto& elements = f.container->as_array();
  if (f.next >= elements.size()) return false;
  pending_ = &elements[f.next];
  ++f.next;
  return true;
}

JsonStatus JsonValueSource::end() {
  Frame f = frames_.back();
  frames_.pop_back();
  pending_ = nullptr;
  if (f.container->kind() == JsonValue::Kind::Array && f.next < f.container->as_array().size()) {
    return JsonError::invalid_length(f.container->as_array().size(),
                                     f.next == 1 ? std::string("1 element in sequence")
                                                 : std::to_string(f.next) + " elements in sequence");
  }
  return {};
}

JsonError JsonValueSource::abort(JsonError err) {
  frames_.pop_back();
  pending_ = nullptr;
  return err;
}

JsonResult<bool> JsonValueSource::take_null() {
  const JsonValue* v = frames_.empty() ? (root_taken_ ? nullptr : root_) : pending_;
  if (v && v->is_null()) {
    take();
    return true;
  }
  return false;
}

JsonResult<bool> JsonValueSource::read_bool(std::string_view expecting) {
  const JsonValue* v = take();
  if (v->kind() == JsonValue::Kind::Bool) return v->as_bool();
  return JsonError::invalid_type(v->describe(), expecting);
}

JsonResult<std::string> JsonValueSource::read_string(std::string_view expecting) {
  const JsonValue* v = take();
  if (v->kind() == JsonValue::Kind::String) return v->as_string();
  return JsonError::invalid_type(v->describe(), expecting);
}

JsonResult<JsonNumber> JsonValueSource::read_number(std::string_view expecting) {
  const JsonValue* v = take();
  switch (v->kind()) {
    case JsonValue::Kind::Unsigned: return JsonNumber{JsonNumber::Kind::Unsigned, v->as_unsigned()};
    case JsonValue::Kind::Signed: return JsonNumber{JsonNumber::Kind::Signed, 0, v->as_signed()};
    case JsonValue::Kind::Float: return JsonNumber{JsonNumber::Kind::Float, 0, 0, v->as_float()};
    default: return JsonError::invalid_type(v->describe(), expecting);
  }
}

namespace {
bool is_unit(const JsonValue& v) {
  return v.is_null() || (v.kind() == JsonValue::Kind::Object && v.as_object().empty());
}
}  // namespace

JsonStatus JsonValueSource::read_unit() {
  const JsonValue* v = take();
  if (is_unit(*v)) return {};
  return JsonError::invalid_type(v->describe(), "unit");
}

JsonResult<size_t> JsonValueSource::read_variant(std::span<const std::string_view> names) {
  const JsonValue* v = take();
  if (v->kind() == JsonValue::Kind::String) return match_name(v->as_string(), names);
  if (v->kind() == JsonValue::Kind::Object) {
    const auto& members = v->as_object();
    if (members.size() != 1) return JsonError::invalid_value("map", "map with a single key");
    auto index = KORVAN_TRY(match_name(members[0].first, names));
    if (!is_unit(members[0].second)) return JsonError::invalid_type(members[0].second.describe(), "unit");
    return index;
  }
  return JsonError::invalid_type(v->describe(), "string or map");
}

JsonResult<size_t> JsonValueSource::read_identifier(std::span<const std::string_view> names) {
  const JsonValue* v = take();
  if (v->kind() == JsonValue::Kind::String) return match_name(v->as_string(), names);
  return JsonError::invalid_type(v->describe(), "variant identifier");
}

JsonResult<JsonValue> JsonValueSource::read_value() { return *take(); }

JsonStatus JsonValueSource::skip_value() {
  take();
  return {};
}

// ---------------------------------------------------------------------------

JsonResult<JsonValue> json_parse(std::string_view text, JsonOptions options) {
  return json_read_text(text, [](JsonSource& s) { return s.read_value(); }, options);
}

}  // namespace korvan::core
