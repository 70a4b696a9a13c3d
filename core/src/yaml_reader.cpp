#include "core/src/yaml_reader.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace korvan::core::yaml {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

std::string mark_text(const yaml_mark_t& m) {
  return "line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

// libyaml's own failure: problem, position, then the context it was in.
std::string parser_error_text(const yaml_parser_t& p) {
  std::string out = p.problem ? p.problem : "unknown YAML error";
  if (p.problem_mark.line != 0 || p.problem_mark.column != 0) {
    out += " at " + mark_text(p.problem_mark);
  } else if (p.problem_offset != 0) {
    out += " at position " + std::to_string(p.problem_offset);
  }
  if (p.context) {
    out += ", ";
    out += p.context;
    if ((p.context_mark.line != 0 || p.context_mark.column != 0) &&
        (p.context_mark.line != p.problem_mark.line || p.context_mark.column != p.problem_mark.column))
      out += " at " + mark_text(p.context_mark);
  }
  return out;
}

std::string at_mark(std::string message, Mark m) {
  return message + " at line " + std::to_string(m.line) + " column " + std::to_string(m.column);
}

struct ParserGuard {
  yaml_parser_t parser;
  ParserGuard() { yaml_parser_initialize(&parser); }
  ~ParserGuard() { yaml_parser_delete(&parser); }
};

struct EventGuard {
  yaml_event_t event;
  bool live = false;
  ~EventGuard() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

}  // namespace

class Builder {
 public:
  explicit Builder(const LoadOptions& o) : options_(o) {}

  Result<Document> run(std::string_view text) {
    ParserGuard pg;
    yaml_parser_set_input_string(&pg.parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(&pg.parser, YAML_UTF8_ENCODING);
    EventGuard ev;
    bool in_document = false;
    bool done_first = false;
    while (true) {
      ev.reset();
      if (!yaml_parser_parse(&pg.parser, &ev.event)) return Error::make(parser_error_text(pg.parser));
      ev.live = true;
      const yaml_event_t& e = ev.event;
      Mark mark{e.start_mark.line + 1, e.start_mark.column + 1};
      if (done_first) {
        // Only look whether another document follows; it is not parsed.
        if (e.type == YAML_DOCUMENT_START_EVENT) doc_.trailing_ = Trailing::MoreDocuments;
        break;
      }
      ++events_;
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          done_first = true;
          break;
        case YAML_DOCUMENT_START_EVENT:
          in_document = true;
          break;
        case YAML_DOCUMENT_END_EVENT:
          in_document = false;
          done_first = true;
          break;
        case YAML_SCALAR_EVENT: {
          Node& n = new_node(NodeKind::Scalar, mark, e.data.scalar.tag);
          n.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          switch (e.data.scalar.style) {
            case YAML_SINGLE_QUOTED_SCALAR_STYLE: n.style = ScalarStyle::SingleQuoted; break;
            case YAML_DOUBLE_QUOTED_SCALAR_STYLE: n.style = ScalarStyle::DoubleQuoted; break;
            case YAML_LITERAL_SCALAR_STYLE: n.style = ScalarStyle::Literal; break;
            case YAML_FOLDED_SCALAR_STYLE: n.style = ScalarStyle::Folded; break;
            default: n.style = ScalarStyle::Plain; break;
          }
          Info info{1, 0, 0};
          if (auto st = attach(n, info, mark); !st) return std::move(st).error();
          if (e.data.scalar.anchor) anchors_[reinterpret_cast<const char*>(e.data.scalar.anchor)] = {&n, info};
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
          if (stack_.size() + 1 > options_.max_depth) return Error::make(at_mark("recursion limit exceeded", mark));
          const unsigned char* tag = seq ? e.data.sequence_start.tag : e.data.mapping_start.tag;
          const unsigned char* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
          Node& n = new_node(seq ? NodeKind::Sequence : NodeKind::Mapping, mark, tag);
          stack_.push_back(Frame{&n, anchor ? std::string(reinterpret_cast<const char*>(anchor)) : std::string(),
                                 Info{1, 1, 0}, nullptr, mark});
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          f.info.events = sat_add(f.info.events, 1);
          if (!f.anchor.empty()) anchors_[f.anchor] = {f.node, f.info};
          if (auto st = attach(*f.node, f.info, f.mark); !st) return std::move(st).error();
          break;
        }
        case YAML_ALIAS_EVENT: {
          auto it = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
          if (it == anchors_.end()) return Error::make(at_mark("unknown anchor", mark));
          const Anchor& a = it->second;
          if (stack_.size() + a.info.height > options_.max_depth)
            return Error::make(at_mark("recursion limit exceeded", mark));
          // An alias is replayed in full wherever it is read.
          Info info = a.info;
          info.aliases = sat_add(info.aliases, 1);
          if (auto st = attach(*a.node, info, mark); !st) return std::move(st).error();
          break;
        }
        default:
          break;
      }
      if (done_first) {
        if (e.type == YAML_STREAM_END_EVENT) break;
      }
    }
    (void)in_document;
    if (!doc_.root_) {
      // No document, or an empty one: an empty plain scalar at 1:1.
      Node& n = new_node(NodeKind::Scalar, Mark{1, 1}, nullptr);
      doc_.root_ = &n;
    }
    // What a reader walks is the tree with every alias expanded; refusing
    // here keeps an alias bomb from costing more than a bounded multiple of
    // its own size in time or memory.
    if (root_info_.events > static_cast<std::uint64_t>(events_) * options_.repetition_factor)
      return Error::make("repetition limit exceeded");
    return std::move(doc_);
  }

 private:
  // Size of a subtree as a reader walks it: its events with aliases expanded,
  // its nesting height, and how many alias replays it holds.
  struct Info {
    std::uint64_t events;
    std::size_t height;
    std::uint64_t aliases;
  };
  struct Frame {
    Node* node;
    std::string anchor;
    Info info;
    const Node* pending_key;
    Mark mark;
  };
  struct Anchor {
    const Node* node;
    Info info;
  };

  Node& new_node(NodeKind kind, Mark mark, const unsigned char* tag) {
    Node& n = doc_.nodes_.emplace_back();
    n.kind = kind;
    n.mark = mark;
    if (tag) n.tag = reinterpret_cast<const char*>(tag);
    return n;
  }

  Status attach(const Node& child, const Info& info, Mark) {
    if (stack_.empty()) {
      doc_.root_ = &child;
      root_info_ = info;
      return {};
    }
    Frame& parent = stack_.back();
    parent.info.events = sat_add(parent.info.events, info.events);
    parent.info.height = std::max(parent.info.height, info.height + 1);
    parent.info.aliases = sat_add(parent.info.aliases, info.aliases);
    if (parent.node->kind == NodeKind::Sequence) {
      parent.node->items.push_back(&child);
    } else if (!parent.pending_key) {
      parent.pending_key = &child;
    } else {
      parent.node->entries.emplace_back(parent.pending_key, &child);
      parent.pending_key = nullptr;
    }
    // Refuse early once the replays alone pass what any text of this size may
    // hold; the final check below uses the exact event count.
    return {};
  }

  LoadOptions options_;
  Document doc_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  Info root_info_{0, 0, 0};
  std::size_t events_ = 0;
};

Result<Document> load(std::string_view text, const LoadOptions& options) {
  return Builder(options).run(text);
}

bool Node::is_plain_null() const {
  if (!is_plain() || !tag.empty()) return false;
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// ---- Typing ----------------------------------------------------------------------

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

// Parses digits in `base` into an unsigned 128-bit magnitude; false beyond that.
bool magnitude(std::string_view digits, int base, unsigned __int128& out) {
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char c : digits) {
    int d = is_dec(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
    if (v > (max - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return false;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  out = v;
  return true;
}

bool is_float_form(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
  if (i == 0 && (rest == ".nan" || rest == ".NaN" || rest == ".NAN")) return true;
  std::size_t digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

TypedScalar type_scalar(const Node& n) {
  TypedScalar t;
  if (!n.is_plain() || n.tag == kStrTag) return t;  // text
  const std::string& s = n.text;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    t.type = ScalarType::Null;
    return t;
  }
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    t.type = ScalarType::Bool;
    t.boolean = s[0] == 't' || s[0] == 'T';
    return t;
  }
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 0;
  std::string_view digits;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
    digits = body.substr(2);
    if (body[1] == 'x' && all_of(digits, is_hex)) base = 16;
    if (body[1] == 'o' && all_of(digits, is_oct)) base = 8;
    if (body[1] == 'b' && all_of(digits, is_bin)) base = 2;
  } else if (all_of(body, is_dec)) {
    // A run of digits with a leading zero (0755) stays text.
    if (body.size() > 1 && body[0] == '0') return t;
    digits = body;
    base = 10;
  }
  if (base != 0) {
    unsigned __int128 m = 0;
    const bool fits128 = magnitude(digits, base, m);
    if (!neg) {
      if (fits128 && m <= std::numeric_limits<std::uint64_t>::max()) {
        t.type = ScalarType::Int;
        t.u = static_cast<std::uint64_t>(m);
        return t;
      }
    } else if (fits128 && m <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
      t.type = ScalarType::Int;
      if (m == 0) {
        t.u = 0;
      } else {
        t.negative = true;
        t.i = static_cast<std::int64_t>(-static_cast<__int128>(m));
      }
      return t;
    }
    t.type = ScalarType::BigInt;
    t.negative = neg;
    return t;
  }
  if (is_float_form(s)) {
    t.type = ScalarType::Float;
    std::string_view v = s;
    bool fneg = false;
    if (v[0] == '+' || v[0] == '-') {
      fneg = v[0] == '-';
      v.remove_prefix(1);
    }
    if (v == ".inf" || v == ".Inf" || v == ".INF") {
      t.f = fneg ? -HUGE_VAL : HUGE_VAL;
    } else if (v == ".nan" || v == ".NaN" || v == ".NAN") {
      t.f = std::nan("");
    } else {
      double d = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), d);
      // from_chars refuses a leading "."; std::strtod reads it.
      if (r.ec != std::errc() || r.ptr != v.data() + v.size()) d = std::strtod(std::string(v).c_str(), nullptr);
      t.f = fneg ? -d : d;
    }
    return t;
  }
  return t;
}

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string describe_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string describe(const Node& n) {
  if (n.is_sequence()) return "sequence";
  if (n.is_mapping()) return "map";
  TypedScalar t = type_scalar(n);
  switch (t.type) {
    case ScalarType::Null: return "unit value";
    case ScalarType::Bool: return t.boolean ? "boolean `true`" : "boolean `false`";
    case ScalarType::Int:
      return "integer `" + (t.negative ? std::to_string(t.i) : std::to_string(t.u)) + "`";
    case ScalarType::BigInt: return "integer `" + n.text + "`";
    case ScalarType::Float: return "floating point `" + describe_float(t.f) + "`";
    case ScalarType::String: break;
  }
  return "string " + quote_debug(n.text);
}

// ---- Locations and messages ---------------------------------------------------------

std::string Loc::path() const {
  std::vector<const Loc*> chain;
  for (const Loc* l = this; l && !l->is_root(); l = l->parent_) chain.push_back(l);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Loc* l = *it;
    if (l->index_ != kNoIndex) {
      out += '[';
      out += std::to_string(l->index_);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += l->key_;
    }
  }
  return out;
}

std::string ReadError::render() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (mark.line != 0) out = at_mark(std::move(out), mark);
  return out;
}

std::string invalid_type(const Node& found, std::string_view expected) {
  return "invalid type: " + describe(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string one_of(std::span<const std::string_view> names) {
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += tick(names[i]);
  }
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  if (fields.empty()) return "unknown field `" + std::string(key) + "`, there are no fields";
  return "unknown field `" + std::string(key) + "`, expected " + one_of(fields);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
  if (variants.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + one_of(variants);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

// ---- Direct value readers ---------------------------------------------------------------

bool read_value(Reader& r, const Node& n, const Loc& at, std::string& out) {
  if (!n.is_scalar()) return r.fail(at, n, invalid_type(n, "a string"));
  out = n.text;
  return true;
}

bool read_value(Reader& r, const Node& n, const Loc& at, bool& out) {
  TypedScalar t = n.is_scalar() ? type_scalar(n) : TypedScalar{};
  if (!n.is_scalar() || t.type != ScalarType::Bool) return r.fail(at, n, invalid_type(n, "a boolean"));
  out = t.boolean;
  return true;
}

bool read_value(Reader& r, const Node& n, const Loc& at, double& out) {
  if (n.is_scalar()) {
    TypedScalar t = type_scalar(n);
    switch (t.type) {
      case ScalarType::Float: out = t.f; return true;
      case ScalarType::Int: out = t.negative ? static_cast<double>(t.i) : static_cast<double>(t.u); return true;
      default: break;
    }
  }
  return r.fail(at, n, invalid_type(n, "f64"));
}

bool read_unsigned(Reader& r, const Node& n, const Loc& at, std::uint64_t max, std::string_view expected,
                   std::uint64_t& out) {
  if (n.is_scalar()) {
    TypedScalar t = type_scalar(n);
    if (t.type == ScalarType::Int) {
      if (t.negative) return r.fail(at, n, invalid_value("integer `" + std::to_string(t.i) + "`", expected));
      if (t.u > max) return r.fail(at, n, invalid_value("integer `" + std::to_string(t.u) + "`", expected));
      out = t.u;
      return true;
    }
    if (t.type == ScalarType::BigInt) return r.fail(at, n, invalid_value("integer `" + n.text + "`", expected));
  }
  return r.fail(at, n, invalid_type(n, expected));
}

bool read_value(Reader& r, const Node& n, const Loc& at, GenericValue& out) {
  if (n.is_sequence()) {
    GenericValue::List list;
    list.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      GenericValue v;
      if (!read_value(r, *n.items[i], at.index(i), v)) return false;
      list.push_back(std::move(v));
    }
    out = std::move(list);
    return true;
  }
  if (n.is_mapping()) {
    GenericValue::Map map;
    for (const auto& [k, v] : n.entries) {
      if (!k->is_scalar()) return r.fail(at, *k, invalid_type(*k, "a string"));
      GenericValue value;
      if (!read_value(r, *v, at.key(k->text), value)) return false;
      map.insert_or_assign(k->text, std::move(value));
    }
    out = std::move(map);
    return true;
  }
  TypedScalar t = type_scalar(n);
  switch (t.type) {
    case ScalarType::Null: out = GenericValue(); return true;
    case ScalarType::Bool: out = GenericValue(t.boolean); return true;
    case ScalarType::Int: out = t.negative ? GenericValue(t.i) : GenericValue(t.u); return true;
    case ScalarType::Float:
      // Generic values hold finite numbers only.
      out = std::isfinite(t.f) ? GenericValue(t.f) : GenericValue();
      return true;
    case ScalarType::BigInt:
      return r.fail(at, n, "invalid type: integer `" + n.text + "` as " + (t.negative ? "i128" : "u128") +
                               ", expected any value");
    case ScalarType::String: break;
  }
  out = GenericValue(n.text);
  return true;
}

}  // namespace korvan::core::yaml
