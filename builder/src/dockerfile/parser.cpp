#include "builder/src/dockerfile/parser.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "builder/src/error.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/utf8.hpp"
#include "builder/src/dockerfile/warnings.hpp"

namespace korvan::builder {

namespace {

constexpr std::string_view kTarget = "korvan_builder::dockerfile::parser";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Upper-cases an instruction name. Besides ASCII, the only characters whose
// upper-case form is ASCII are the dotless i and the long s; mapping them too
// makes this agree with full Unicode upper-casing on every keyword.
std::string keyword_upper(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if (c == 0xc4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xb1) {
      out.push_back('I');
      ++i;
    } else if (c == 0xc5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xbf) {
      out.push_back('S');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A JSON array of strings, or nothing when the text is anything else.
std::optional<std::vector<std::string>> json_string_array(std::string_view text) {
  auto parsed = core::json_parse(text);
  if (!parsed || parsed->kind() != core::JsonValue::Kind::Array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : parsed->as_array()) {
    if (item.kind() != core::JsonValue::Kind::String) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Lines to raw instructions

struct Heredoc {
  std::string name;
  bool strip_tabs = false;
  // The body lines as written, and the terminator line as written.
  std::vector<std::string> lines;
  std::string terminator;

  // The body as a script: lines joined, each ended by a line feed; leading
  // tabs removed for "<<-".
  std::string script() const {
    std::string out;
    for (const auto& l : lines) {
      std::string_view v = l;
      if (strip_tabs)
        while (!v.empty() && v.front() == '\t') v.remove_prefix(1);
      out.append(v);
      out.push_back('\n');
    }
    return out;
  }
};

struct RawInstruction {
  std::size_t line = 0;  // where the instruction starts, from 1
  std::string keyword;   // as written
  std::string args;      // continuation lines joined, trimmed at both ends
  std::vector<Heredoc> heredocs;
};

struct HeredocMarker {
  std::string name;
  bool strip_tabs = false;
  std::size_t begin = 0, end = 0;  // the marker's bytes in the argument text
};

// Finds "<<NAME", "<<-NAME", "<<'NAME'" and "<<\"NAME\"" outside quotes. A
// name starts with a letter or "_" ("1<<2" in shell arithmetic is no
// marker); "<<<" (a here-string) is skipped.
core::Result<std::vector<HeredocMarker>> find_heredoc_markers(std::string_view s, char escape) {
  std::vector<HeredocMarker> out;
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      if (c == escape && quote == '"' && i + 1 < s.size()) {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == escape) {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c != '<' || i + 1 >= s.size() || s[i + 1] != '<') continue;
    if (i + 2 < s.size() && s[i + 2] == '<') {
      i += 2;
      continue;
    }
    std::size_t j = i + 2;
    HeredocMarker m;
    m.begin = i;
    if (j < s.size() && s[j] == '-') {
      m.strip_tabs = true;
      ++j;
    }
    char q = 0;
    if (j < s.size() && (s[j] == '\'' || s[j] == '"')) q = s[j++];
    if (j >= s.size() || !is_name_start(s[j])) {
      i = j - 1;
      continue;
    }
    std::size_t start = j;
    while (j < s.size() && is_name_char(s[j])) ++j;
    m.name = std::string(s.substr(start, j - start));
    if (q != 0) {
      if (j >= s.size() || s[j] != q)
        return core::Error::make("unterminated quote in here-document name '" + m.name + "'");
      ++j;
    }
    m.end = j;
    out.push_back(std::move(m));
    i = j - 1;
  }
  return out;
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }

  char escape() const { return escape_; }

  core::Result<std::vector<RawInstruction>> run() {
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (!core::is_valid_utf8(lines_[i])) return build_error::dockerfile_parse("invalid UTF-8 text", i + 1);
    std::size_t i = KORVAN_TRY(read_directives());
    std::vector<RawInstruction> out;
    while (i < lines_.size()) {
      std::string_view line = lines_[i];
      if (is_blank_or_comment(line)) {
        ++i;
        continue;
      }
      RawInstruction raw;
      raw.line = i + 1;
      std::string joined;
      bool more = take_continued(line, joined);
      ++i;
      while (more && i < lines_.size()) {
        std::string_view next = lines_[i++];
        // Comment and blank lines inside a continued instruction are dropped.
        if (is_blank_or_comment(next)) continue;
        more = take_continued(next, joined);
      }
      std::string_view body = trim(joined);
      std::size_t kw_end = 0;
      while (kw_end < body.size() && !is_space(body[kw_end])) ++kw_end;
      raw.keyword = std::string(body.substr(0, kw_end));
      raw.args = std::string(trim(body.substr(kw_end)));
      std::string upper = keyword_upper(raw.keyword);
      if (upper == "RUN" || upper == "COPY" || upper == "ADD") {
        auto markers = find_heredoc_markers(raw.args, escape_);
        if (!markers) return build_error::dockerfile_parse(markers.error().message(), raw.line);
        for (const auto& m : *markers) {
          Heredoc doc;
          doc.name = m.name;
          doc.strip_tabs = m.strip_tabs;
          bool closed = false;
          while (i < lines_.size()) {
            std::string_view l = lines_[i++];
            std::string_view cmp = l;
            if (m.strip_tabs)
              while (!cmp.empty() && cmp.front() == '\t') cmp.remove_prefix(1);
            if (cmp == m.name) {
              doc.terminator = std::string(l);
              closed = true;
              break;
            }
            doc.lines.emplace_back(l);
          }
          if (!closed) return build_error::dockerfile_parse("unterminated here-document '" + m.name + "'", raw.line);
          raw.heredocs.push_back(std::move(doc));
        }
      }
      out.push_back(std::move(raw));
    }
    return out;
  }

 private:
  static bool is_blank_or_comment(std::string_view line) {
    std::string_view t = trim_left(line);
    return t.empty() || t.front() == '#';
  }

  // Appends `line` to `joined`; true when it ends in the escape character
  // (blanks after it allowed), which is then dropped with the blanks.
  bool take_continued(std::string_view line, std::string& joined) const {
    std::string_view t = trim_right(line);
    if (!t.empty() && t.back() == escape_) {
      joined.append(t.substr(0, t.size() - 1));
      return true;
    }
    joined.append(line);
    return false;
  }

  // Parser directives: "# name=value" lines at the very top. The first line
  // that is not one (a comment, a blank line, an instruction) ends them.
  core::Result<std::size_t> read_directives() {
    bool escape_seen = false;
    std::size_t i = 0;
    for (; i < lines_.size(); ++i) {
      std::string_view l = lines_[i];
      if (l.empty() || l.front() != '#') break;
      std::string_view rest = trim_left(l.substr(1));
      std::size_t k = 0;
      while (k < rest.size() && ((rest[k] >= 'a' && rest[k] <= 'z') || (rest[k] >= 'A' && rest[k] <= 'Z') ||
                                 (k > 0 && rest[k] >= '0' && rest[k] <= '9')))
        ++k;
      if (k == 0) break;
      std::string key = ascii_lower(rest.substr(0, k));
      std::string_view after = trim_left(rest.substr(k));
      if (after.empty() || after.front() != '=') break;
      std::string_view value = trim(after.substr(1));
      if (value.empty()) break;
      if (key == "escape") {
        if (escape_seen) return build_error::dockerfile_parse("only one escape parser directive can be used", i + 1);
        escape_seen = true;
        if (value != "\\" && value != "`")
          return build_error::dockerfile_parse("invalid escape token '" + std::string(value) + "' does not match ` or \\",
                                              i + 1);
        escape_ = value.front();
      }
      // Other directives (syntax, check) select front-ends and checks this
      // parser does not have; they are read and ignored.
    }
    return i;
  }

  std::vector<std::string_view> lines_;
  char escape_ = '\\';
};

// ---------------------------------------------------------------------------
// Words

struct Word {
  std::string raw;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Splits at blanks outside quotes; an escaped blank stays in its word. The
// words keep their quotes and escapes for the word processor.
std::vector<Word> split_words(std::string_view s, char escape) {
  std::vector<Word> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    if (i >= s.size()) break;
    std::size_t start = i;
    char quote = 0;
    while (i < s.size()) {
      char c = s[i];
      if (quote != 0) {
        if (c == escape && quote == '"' && i + 1 < s.size()) {
          i += 2;
          continue;
        }
        if (c == quote) quote = 0;
        ++i;
        continue;
      }
      if (is_space(c)) break;
      if (c == escape && i + 1 < s.size()) {
        i += 2;
        continue;
      }
      if (c == '\'' || c == '"') quote = c;
      ++i;
    }
    out.push_back(Word{std::string(s.substr(start, i - start)), start, i});
  }
  return out;
}

// The variables a word can see.
struct Scope {
  std::map<std::string, std::optional<std::string>> args;  // declared ARGs; nullopt: no value
  std::vector<std::string> arg_order;
  EnvMap env;
  // Global ARGs a stage has not re-declared: known to the file, but empty
  // inside the stage.
  std::set<std::string> hidden;

  void declare_arg(const std::string& name, std::optional<std::string> value) {
    if (!args.count(name)) arg_order.push_back(name);
    args[name] = std::move(value);
  }
};

enum class Lookup { Value, Unset, Unknown };

class WordProcessor {
 public:
  WordProcessor(char escape, const Scope* scope, bool defer_unknown)
      : escape_(escape), scope_(scope), defer_unknown_(defer_unknown) {}

  // Quotes and escapes removed; variables substituted when a scope is given,
  // else kept as written.
  core::Result<std::string> process(std::string_view raw) const {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
      char c = raw[i];
      if (c == '\'') {
        std::size_t close = raw.find('\'', i + 1);
        if (close == std::string_view::npos)
          return core::Error::make("unexpected end of statement while looking for matching single-quote");
        put(out, raw.substr(i + 1, close - i - 1));
        i = close + 1;
      } else if (c == '"') {
        ++i;
        bool closed = false;
        while (i < raw.size()) {
          char d = raw[i];
          if (d == '"') {
            closed = true;
            ++i;
            break;
          }
          if (d == escape_ && i + 1 < raw.size()) {
            char n = raw[i + 1];
            if (n == '"' || n == '$' || n == escape_) {
              put(out, std::string_view(&raw[i + 1], 1));
              i += 2;
              continue;
            }
            out.push_back(d);
            ++i;
            continue;
          }
          if (d == '$') {
            KORVAN_TRY(dollar(raw, i, out));
            continue;
          }
          out.push_back(d);
          ++i;
        }
        if (!closed) return core::Error::make("unexpected end of statement while looking for matching double-quote");
      } else if (c == escape_) {
        if (i + 1 < raw.size()) put(out, std::string_view(&raw[i + 1], 1));
        i += 2;
      } else if (c == '$') {
        KORVAN_TRY(dollar(raw, i, out));
      } else {
        out.push_back(c);
        ++i;
      }
    }
    return out;
  }

  // Only variables substituted; quotes and escapes are text (items of a JSON
  // array, which JSON has already unquoted).
  core::Result<std::string> substitute(std::string_view raw) const {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
      if (raw[i] == '$') {
        KORVAN_TRY(dollar(raw, i, out));
      } else {
        out.push_back(raw[i++]);
      }
    }
    return out;
  }

 private:
  // ENV values are held as buildah reads them ("$$" a literal "$", a
  // reference left for the builder as written): inside another ENV value
  // they are taken as they stand, elsewhere with "$$" back to "$".
  Lookup lookup(const std::string& name, std::string& value) const {
    if (auto e = scope_->env.find(name); e != scope_->env.end()) {
      if (escaping()) {
        value = e->second;
      } else {
        value.clear();
        for (std::size_t k = 0; k < e->second.size(); ++k) {
          value.push_back(e->second[k]);
          if (e->second[k] == '$' && k + 1 < e->second.size() && e->second[k + 1] == '$') ++k;
        }
      }
      return Lookup::Value;
    }
    if (auto a = scope_->args.find(name); a != scope_->args.end()) {
      if (!a->second) return Lookup::Unset;
      value = *a->second;
      return Lookup::Value;
    }
    if (scope_->hidden.count(name)) return Lookup::Unset;
    return Lookup::Unknown;
  }

  // The end of a "${...}" body starting at `i` (just after "${"): the index of
  // its closing brace, nested "${" counted.
  std::optional<std::size_t> closing_brace(std::string_view raw, std::size_t i) const {
    int depth = 0;
    for (; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == escape_) {
        ++i;
      } else if (c == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
        ++depth;
        ++i;
      } else if (c == '}') {
        if (depth == 0) return i;
        --depth;
      }
    }
    return std::nullopt;
  }

  // `raw[i]` is "$": appends its expansion and moves `i` past the reference.
  core::Status dollar(std::string_view raw, std::size_t& i, std::string& out) const {
    std::size_t start = i;
    if (i + 1 < raw.size() && raw[i + 1] == '{') {
      auto close = closing_brace(raw, i + 2);
      if (!close) {
        if (scope_ == nullptr) {
          out.append(raw.substr(start));
          i = raw.size();
          return {};
        }
        return build_error::variable_expansion("missing '}' in '" + std::string(raw.substr(start)) + "'");
      }
      std::string_view inner = raw.substr(i + 2, *close - i - 2);
      i = *close + 1;
      if (scope_ == nullptr) {
        out.append(raw.substr(start, i - start));
        return {};
      }
      std::size_t n = 0;
      while (n < inner.size() && (n == 0 ? is_name_start(inner[n]) : is_name_char(inner[n]))) ++n;
      if (n == 0) return build_error::variable_expansion("bad substitution '" + std::string(raw.substr(start, i - start)) + "'");
      std::string name(inner.substr(0, n));
      std::string_view rest = inner.substr(n);
      std::string value;
      Lookup found = lookup(name, value);
      if (rest.empty()) {
        if (found == Lookup::Unknown && defer_unknown_) {
          out.append(raw.substr(start, i - start));
        } else if (found == Lookup::Value) {
          put(out, value, from_env(name));
        }
        return {};
      }
      bool colon = rest.front() == ':';
      if (colon) rest.remove_prefix(1);
      if (rest.empty() || (rest.front() != '-' && rest.front() != '+' && rest.front() != '?'))
        return build_error::variable_expansion("unsupported modifier in '" + std::string(raw.substr(start, i - start)) + "'");
      char op = rest.front();
      std::string word = KORVAN_TRY(process(rest.substr(1)));
      bool set = found == Lookup::Value && (!colon || !value.empty());
      switch (op) {
        case '-':
          if (set) put(out, value, from_env(name));
          else out.append(word);
          break;
        case '+':
          if (set) out.append(word);
          break;
        case '?':
          if (!set)
            return build_error::variable_expansion(name + ": " + (word.empty() ? std::string("is not allowed to be unset") : word));
          put(out, value, from_env(name));
          break;
      }
      return {};
    }
    if (i + 1 < raw.size() && is_name_start(raw[i + 1])) {
      std::size_t j = i + 1;
      while (j < raw.size() && is_name_char(raw[j])) ++j;
      std::string name(raw.substr(i + 1, j - i - 1));
      i = j;
      if (scope_ == nullptr) {
        out.append(raw.substr(start, j - start));
        return {};
      }
      std::string value;
      Lookup found = lookup(name, value);
      if (found == Lookup::Value) {
        put(out, value, from_env(name));
      } else if (found == Lookup::Unknown && defer_unknown_) {
        out.append(raw.substr(start, j - start));
      }
      return {};
    }
    put(out, "$");
    ++i;
    return {};
  }

  // In an ENV value (references to unknown variables left for the builder),
  // a "$" that is text is written "$$", the form buildah reads as one "$".
  bool escaping() const { return defer_unknown_ && scope_ != nullptr; }
  void put(std::string& out, std::string_view text, bool from_env = false) const {
    if (!escaping() || from_env) {
      out.append(text);
      return;
    }
    for (char c : text) {
      out.push_back(c);
      if (c == '$') out.push_back('$');
    }
  }
  bool from_env(const std::string& name) const { return scope_ && scope_->env.count(name) != 0; }

  char escape_;
  const Scope* scope_;
  bool defer_unknown_;
};

// ---------------------------------------------------------------------------
// Flags

struct Flag {
  std::string name;
  std::optional<std::string> value;  // raw; absent for "--name" without "="
};

struct Flags {
  std::vector<Flag> flags;
  std::size_t rest = 0;  // offset of the first word that is no flag
};

Flags take_flags(std::string_view args, char escape) {
  Flags out;
  out.rest = args.size();
  for (const auto& w : split_words(args, escape)) {
    if (w.raw.size() < 2 || w.raw.compare(0, 2, "--") != 0) {
      out.rest = w.begin;
      return out;
    }
    std::string_view body = std::string_view(w.raw).substr(2);
    Flag f;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      f.name = std::string(body.substr(0, eq));
      f.value = std::string(body.substr(eq + 1));
    } else {
      f.name = std::string(body);
    }
    out.flags.push_back(std::move(f));
  }
  return out;
}

core::Result<bool> parse_bool(std::string_view text) {
  std::string v = ascii_lower(text);
  if (v == "true" || v == "1") return true;
  if (v == "false" || v == "0") return false;
  return core::Error::make("invalid boolean value '" + std::string(text) + "'");
}

// A Go-style duration: "30s", "1m30s", "1.5h", "500ms", "0".
core::Result<core::Duration> parse_go_duration(std::string_view text) {
  auto fail = [&] { return core::Error::make("invalid duration '" + std::string(text) + "'"); };
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s == "0") return core::Duration{};
  if (s.empty()) return fail();
  unsigned __int128 total = 0;
  while (!s.empty()) {
    std::size_t k = 0;
    std::uint64_t whole = 0;
    bool digits = false;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') {
      if (whole > (UINT64_MAX - 9) / 10) return fail();
      whole = whole * 10 + static_cast<std::uint64_t>(s[k] - '0');
      digits = true;
      ++k;
    }
    std::string_view frac;
    if (k < s.size() && s[k] == '.') {
      std::size_t f = ++k;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      frac = s.substr(f, k - f);
      digits = digits || !frac.empty();
    }
    if (!digits) return fail();
    std::size_t u = k;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(k, u - k);
    std::uint64_t scale = 0;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1'000;
    else if (unit == "ms") scale = 1'000'000;
    else if (unit == "s") scale = 1'000'000'000;
    else if (unit == "m") scale = 60'000'000'000ULL;
    else if (unit == "h") scale = 3'600'000'000'000ULL;
    else return fail();
    total += static_cast<unsigned __int128>(whole) * scale;
    std::uint64_t place = scale;
    for (char d : frac) {
      place /= 10;
      total += static_cast<unsigned __int128>(d - '0') * place;
    }
    if (total > static_cast<unsigned __int128>(UINT64_MAX)) return fail();
    s.remove_prefix(u);
  }
  return core::Duration::from_nanos(static_cast<std::uint64_t>(total));
}

// Parses a byte size: digits with an optional k, m or g suffix (powers of 1024).
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::string v = ascii_lower(text);
  std::uint64_t mult = 1;
  if (!v.empty() && (v.back() == 'b')) v.pop_back();
  if (!v.empty() && (v.back() == 'k' || v.back() == 'm' || v.back() == 'g')) {
    mult = v.back() == 'k' ? 1024ULL : v.back() == 'm' ? 1024ULL * 1024 : 1024ULL * 1024 * 1024;
    v.pop_back();
  }
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > UINT64_MAX / mult) return std::nullopt;
  return n * mult;
}

// One "--mount=" value: comma-separated key[=value] fields, a field possibly
// in double quotes. Fields are split before `expand` substitutes variables in
// each value, so a value can never add options of its own.
core::Result<RunMount> parse_mount(std::string_view spec,
                                   const std::function<core::Result<std::string>(std::string_view)>& expand) {
  std::vector<std::string> fields;
  {
    std::string cur;
    bool quoted = false;
    for (char c : spec) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        fields.push_back(std::move(cur));
        cur.clear();
      } else {
        cur.push_back(c);
      }
    }
    if (quoted) return core::Error::make("unterminated quote in mount '" + std::string(spec) + "'");
    fields.push_back(std::move(cur));
  }
  std::string type = "bind";
  std::optional<std::string> target, source, from, id, sharing, size;
  std::optional<bool> readonly, required;
  for (const auto& field : fields) {
    if (field.empty()) continue;
    auto eq = field.find('=');
    std::string key = ascii_lower(std::string_view(field).substr(0, eq));
    std::optional<std::string> value;
    if (eq != std::string::npos) value = KORVAN_TRY(expand(std::string_view(field).substr(eq + 1)));
    // The option text handed on to buildah is comma-separated: a value with a
    // comma would turn into options of its own there.
    if (value && value->find(',') != std::string::npos)
      return core::Error::make("mount option '" + key + "' may not contain ','");
    auto need_value = [&]() -> core::Result<std::string> {
      if (!value || value->empty()) return core::Error::make("mount option '" + key + "' needs a value");
      return *value;
    };
    if (key == "type") {
      type = ascii_lower(KORVAN_TRY(need_value()));
    } else if (key == "target" || key == "dst" || key == "destination") {
      target = KORVAN_TRY(need_value());
    } else if (key == "source" || key == "src") {
      source = KORVAN_TRY(need_value());
    } else if (key == "from") {
      from = KORVAN_TRY(need_value());
    } else if (key == "id") {
      id = KORVAN_TRY(need_value());
    } else if (key == "sharing") {
      sharing = ascii_lower(KORVAN_TRY(need_value()));
    } else if (key == "size" || key == "tmpfs-size") {
      size = KORVAN_TRY(need_value());
    } else if (key == "ro" || key == "readonly") {
      readonly = value ? KORVAN_TRY(parse_bool(*value)) : true;
    } else if (key == "rw" || key == "readwrite") {
      readonly = !(value ? KORVAN_TRY(parse_bool(*value)) : true);
    } else if (key == "required") {
      required = value ? KORVAN_TRY(parse_bool(*value)) : true;
    } else {
      return core::Error::make("unexpected key '" + key + "' in mount '" + std::string(spec) + "'");
    }
  }
  auto refuse = [&](bool present, std::string_view key) -> core::Status {
    if (present) return core::Error::make("mount type=" + type + " does not take '" + std::string(key) + "'");
    return {};
  };
  auto need_target = [&]() -> core::Result<std::string> {
    if (!target) return core::Error::make("mount type=" + type + " requires a target");
    return *target;
  };
  if (type == "bind") {
    KORVAN_TRY(refuse(id.has_value(), "id"));
    KORVAN_TRY(refuse(sharing.has_value(), "sharing"));
    KORVAN_TRY(refuse(size.has_value(), "size"));
    KORVAN_TRY(refuse(required.has_value(), "required"));
    return RunMount(BindMount{KORVAN_TRY(need_target()), source, from, readonly.value_or(false)});
  }
  if (type == "cache") {
    KORVAN_TRY(refuse(source.has_value(), "source"));
    KORVAN_TRY(refuse(from.has_value(), "from"));
    KORVAN_TRY(refuse(size.has_value(), "size"));
    KORVAN_TRY(refuse(required.has_value(), "required"));
    CacheSharing s = CacheSharing::Locked;
    if (sharing) {
      if (*sharing == "shared") s = CacheSharing::Shared;
      else if (*sharing == "private") s = CacheSharing::Private;
      else if (*sharing == "locked") s = CacheSharing::Locked;
      else return core::Error::make("unsupported sharing value '" + *sharing + "'");
    }
    return RunMount(CacheMount{KORVAN_TRY(need_target()), id, s, readonly.value_or(false)});
  }
  if (type == "tmpfs") {
    KORVAN_TRY(refuse(source || from || id || sharing || readonly || required, "source, from, id, sharing, ro or required"));
    TmpfsMount t{KORVAN_TRY(need_target()), std::nullopt};
    if (size) {
      t.size = parse_size(*size);
      if (!t.size) return core::Error::make("invalid tmpfs size '" + *size + "'");
    }
    return RunMount(t);
  }
  if (type == "secret" || type == "ssh") {
    KORVAN_TRY(refuse(source || from || sharing || size || readonly, "source, from, sharing, size or ro"));
    if (type == "ssh") return RunMount(SshMount{target.value_or(""), id, required.value_or(false)});
    std::string secret_id;
    if (id) {
      secret_id = *id;
    } else if (target) {
      // Without an id the secret is named after the target's file name.
      std::string_view t = *target;
      while (!t.empty() && t.back() == '/') t.remove_suffix(1);
      secret_id = std::string(t.substr(t.rfind('/') == std::string_view::npos ? 0 : t.rfind('/') + 1));
    }
    if (secret_id.empty()) return core::Error::make("secret mount requires an id or a target");
    return RunMount(SecretMount{target.value_or(""), secret_id, required.value_or(false)});
  }
  return core::Error::make("unsupported mount type '" + type + "'");
}

// ---------------------------------------------------------------------------
// Instructions

class Parser {
 public:
  Parser(const ParseOptions& options, char escape) : options_(options), escape_(escape) {}

  core::Result<Dockerfile> run(const std::vector<RawInstruction>& raws) {
    for (const auto& raw : raws) {
      auto status = one(raw);
      if (!status) {
        core::Error e = std::move(status).error();
        if (e.code() == make_error_code(Errc::DockerfileParse)) return e;
        // These instructions' faults are reported as what they are; the
        // rest name the line they stand on.
        const std::string kw = keyword_upper(raw.keyword);
        if (e.code() == make_error_code(Errc::InvalidInstruction) && (kw == "EXPOSE" || kw == "SHELL" || kw == "ADD"))
          return e;
        std::string text = e.message();
        if (e.code().category() != builder_category()) return build_error::dockerfile_parse(text, raw.line);
        return std::move(e).with_context("Dockerfile parse error at line " + std::to_string(raw.line) + ": " + text,
                                         Errc::DockerfileParse);
      }
    }
    finish_stage();
    // A base image text that names a stage of this file (earlier, later or
    // itself) is that stage; whether it is built in time is the build's check.
    for (auto& stage : out_.stages) {
      if (stage.base_image.kind != ImageRef::Kind::Registry) continue;
      const std::string& text = from_texts_[stage.index];
      for (const auto& other : out_.stages)
        if (other.name && *other.name == text) {
          stage.base_image = ImageRef::stage(text);
          break;
        }
    }
    return std::move(out_);
  }

 private:
  bool expanding() const { return options_.expand_variables; }
  bool awaiting_base_environment() const {
    return expanding() && options_.base_environments_later && current_ &&
           !options_.base_environments.contains(current_->index);
  }
  Scope& scope() { return current_ ? stage_scope_ : global_scope_; }

  // Quotes and escapes removed, variables substituted when expanding.
  core::Result<std::string> word(std::string_view raw, bool env_value = false) {
    return WordProcessor(escape_, expanding() ? &scope() : nullptr, env_value).process(raw);
  }
  core::Result<std::string> json_item(std::string_view raw) {
    if (!expanding()) return std::string(raw);
    return WordProcessor(escape_, &scope(), false).substitute(raw);
  }
  core::Result<std::vector<std::string>> words(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& w : split_words(text, escape_)) out.push_back(KORVAN_TRY(word(w.raw)));
    return out;
  }
  // COPY and ADD paths: a JSON array of strings, else words.
  core::Result<std::vector<std::string>> paths(std::string_view text) {
    if (auto arr = json_string_array(text)) {
      std::vector<std::string> out;
      for (const auto& item : *arr) out.push_back(KORVAN_TRY(json_item(item)));
      return out;
    }
    return words(text);
  }

  core::Status one(const RawInstruction& raw) {
    std::string kw = keyword_upper(raw.keyword);
    std::string_view args = raw.args;
    if (kw == "FROM") return from(args);
    if (kw == "ARG") return arg(args);
    if (!current_) return {};  // nothing to belong to: dropped
    if (kw == "ONBUILD") {
      dockerfile_warning(kTarget, "ONBUILD instruction parsing not fully implemented", raw.line);
      return {};
    }
    if (kw == "RUN") return run(raw);
    if (kw == "COPY") return copy(raw);
    if (kw == "ADD") return add(raw);
    if (kw == "ENV") return env(args);
    if (kw == "LABEL") return label(args);
    if (kw == "MAINTAINER") {
      KORVAN_TRY(need_args("MAINTAINER", args));
      push(Instruction::label(LabelMap{{"maintainer", std::string(args)}}));
      return {};
    }
    if (kw == "WORKDIR" || kw == "USER" || kw == "STOPSIGNAL") {
      KORVAN_TRY(need_args(kw, args));
      std::string value = KORVAN_TRY(word(args));
      if (kw == "WORKDIR") push(Instruction::workdir(std::move(value)));
      else if (kw == "USER") push(Instruction::user(std::move(value)));
      else push(Instruction::stopsignal(std::move(value)));
      return {};
    }
    if (kw == "EXPOSE") {
      KORVAN_TRY(need_args("EXPOSE", args));
      // One instruction per port, so "EXPOSE 80 443" exposes both.
      for (const auto& w : split_words(args, escape_)) {
        std::string port = KORVAN_TRY(word(w.raw));
        auto exposed = ExposeInstruction::from_argument(port);
        if (!exposed && awaiting_base_environment() && w.raw.find('$') != std::string::npos) continue;
        push(Instruction::expose(KORVAN_TRY(std::move(exposed))));
      }
      return {};
    }
    if (kw == "VOLUME") {
      KORVAN_TRY(need_args("VOLUME", args));
      std::vector<std::string> paths;
      if (trim(args).front() == '[') {
        for (const auto& p : parse_volume_argument(args)) paths.push_back(KORVAN_TRY(json_item(p)));
      } else {
        paths = KORVAN_TRY(words(args));
      }
      push(Instruction::volume(std::move(paths)));
      return {};
    }
    if (kw == "SHELL") {
      auto arr = json_string_array(args);
      if (!arr) return build_error::invalid_instruction("SHELL", "SHELL requires a JSON array");
      push(Instruction::shell(std::move(*arr)));
      return {};
    }
    if (kw == "CMD" || kw == "ENTRYPOINT") {
      KORVAN_TRY(need_args(kw, args));
      ShellOrExec c = command_form(args);
      push(kw == "CMD" ? Instruction::cmd(std::move(c)) : Instruction::entrypoint(std::move(c)));
      return {};
    }
    if (kw == "HEALTHCHECK") return healthcheck(args);
    dockerfile_warning(kTarget, "Unknown Dockerfile instruction: " + kw, raw.line);
    return {};
  }

  static core::Status need_args(std::string_view kw, std::string_view args) {
    if (args.empty()) return core::Error::make(std::string(kw) + " requires at least one argument");
    return {};
  }

  static ShellOrExec command_form(std::string_view args) {
    if (!args.empty() && args.front() == '[')
      if (auto arr = json_string_array(args)) return ShellOrExec::exec(std::move(*arr));
    return ShellOrExec::shell(std::string(args));
  }

  void push(Instruction i) { current_->instructions.push_back(std::move(i)); }

  void finish_stage() {
    if (!current_) return;
    if (current_->name) stage_env_[*current_->name] = stage_scope_.env;
    out_.stages.push_back(std::move(*current_));
    current_.reset();
  }

  core::Status from(std::string_view args) {
    Flags f = take_flags(args, escape_);
    std::optional<std::string> platform;
    for (const auto& flag : f.flags) {
      if (flag.name == "platform" && !platform) {
        if (!flag.value) return core::Error::make("missing a value on flag: --platform");
        // The platform sees the global ARGs like the image does.
        platform = KORVAN_TRY(WordProcessor(escape_, expanding() ? &global_scope_ : nullptr, false).process(*flag.value));
      }
    }
    auto ws = split_words(std::string_view(args).substr(f.rest), escape_);
    if (ws.size() != 1 && !(ws.size() == 3 && ascii_lower(ws[1].raw) == "as"))
      return core::Error::make("FROM requires either one or three arguments");
    std::string image =
        KORVAN_TRY(WordProcessor(escape_, expanding() ? &global_scope_ : nullptr, false).process(ws[0].raw));
    if (expanding() && trim(image).empty())
      return core::Error::make("base name (" + ws[0].raw + ") should not be blank");
    finish_stage();
    Stage stage;
    stage.index = from_texts_.size();
    if (ws.size() == 3) stage.name = ws[2].raw;
    stage.platform = platform;
    stage.base_image = ImageRef::parse(image);
    from_texts_.push_back(std::string(trim(image)));
    current_ = std::move(stage);
    stage_scope_ = Scope{};
    for (const auto& [name, value] : global_scope_.args) stage_scope_.hidden.insert(name);
    // The base image's environment counts as ENV set before the stage's
    // first instruction; held in the ENV form, every "$" of it text.
    if (auto base = options_.base_environments.find(current_->index); expanding() && base != options_.base_environments.end())
      for (const auto& [name, value] : base->second) {
        std::string held;
        for (char c : value) {
          held.push_back(c);
          if (c == '$') held.push_back('$');
        }
        stage_scope_.env[name] = std::move(held);
      }
    if (auto inherited = stage_env_.find(from_texts_.back()); inherited != stage_env_.end())
      for (const auto& [name, value] : inherited->second) stage_scope_.env[name] = value;
    return {};
  }

  core::Status arg(std::string_view args) {
    KORVAN_TRY(need_args("ARG", args));
    for (const auto& w : split_words(args, escape_)) {
      ArgInstruction a;
      std::string_view raw = w.raw;
      auto eq = raw.find('=');
      a.name = KORVAN_TRY(word(raw.substr(0, eq)));
      if (a.name.empty()) return core::Error::make("ARG requires a name");
      if (eq != std::string_view::npos) a.default_value = KORVAN_TRY(word(raw.substr(eq + 1)));
      if (expanding()) {
        std::optional<std::string> value = a.default_value;
        if (auto given = options_.build_args.find(a.name); given != options_.build_args.end()) {
          value = given->second;
        } else if (current_ && !value) {
          // Re-declaring a global ARG inside a stage brings its value in.
          if (auto g = global_scope_.args.find(a.name); g != global_scope_.args.end()) value = g->second;
        }
        scope().declare_arg(a.name, std::move(value));
      }
      if (current_) push(Instruction::arg(std::move(a)));
      else out_.global_args.push_back(std::move(a));
    }
    return {};
  }

  // KEY=VALUE pairs, or the older "KEY rest of line" form.
  core::Result<std::vector<std::pair<std::string, std::string>>> pairs(std::string_view kw, std::string_view args,
                                                                       bool env_values) {
    std::vector<std::pair<std::string, std::string>> out;
    auto ws = split_words(args, escape_);
    if (ws.empty()) return core::Error::make(std::string(kw) + " requires at least one argument");
    if (ws[0].raw.find('=') == std::string::npos) {
      if (ws.size() < 2) return core::Error::make(std::string(kw) + " must have two arguments");
      std::string key = KORVAN_TRY(word(ws[0].raw));
      std::string value = KORVAN_TRY(word(trim(args.substr(ws[1].begin)), env_values));
      out.emplace_back(std::move(key), std::move(value));
      return out;
    }
    for (const auto& w : ws) {
      auto eq = w.raw.find('=');
      if (eq == std::string::npos)
        return core::Error::make("Syntax error - can't find = in \"" + w.raw + "\". Must be of the form: name=value");
      std::string key = KORVAN_TRY(word(std::string_view(w.raw).substr(0, eq)));
      if (key.empty()) return core::Error::make(std::string(kw) + " names must not be empty");
      std::string value = KORVAN_TRY(word(std::string_view(w.raw).substr(eq + 1), env_values));
      out.emplace_back(std::move(key), std::move(value));
    }
    return out;
  }

  core::Status env(std::string_view args) {
    // Every value of one ENV line sees the variables as they were before it.
    auto kv = KORVAN_TRY(pairs("ENV", args, true));
    EnvInstruction e;
    for (auto& [k, v] : kv) {
      if (!e.vars.count(k)) e.order.push_back(k);
      e.vars[k] = v;
    }
    if (expanding())
      for (const auto& [k, v] : e.vars) stage_scope_.env[k] = v;
    push(Instruction::env(std::move(e)));
    return {};
  }

  core::Status label(std::string_view args) {
    auto kv = KORVAN_TRY(pairs("LABEL", args, false));
    LabelMap m;
    for (auto& [k, v] : kv) m[k] = v;
    push(Instruction::label(std::move(m)));
    return {};
  }

  core::Result<std::string> flag_value(const Flag& f) {
    if (!f.value) return core::Error::make("missing a value on flag: --" + f.name);
    return word(*f.value);
  }

  core::Result<bool> flag_bool(const Flag& f) {
    if (!f.value) return true;
    return parse_bool(KORVAN_TRY(word(*f.value)));
  }

  core::Status run(const RawInstruction& raw) {
    Flags f = take_flags(raw.args, escape_);
    RunInstruction r;
    for (const auto& flag : f.flags) {
      if (flag.name == "mount") {
        if (!flag.value) return core::Error::make("missing a value on flag: --mount");
        auto mount = parse_mount(*flag.value, [this](std::string_view v) { return json_item(v); });
        if (!mount) return core::Error::make("invalid --mount: " + mount.error().message());
        r.mounts.push_back(std::move(*mount));
      } else if (flag.name == "network") {
        std::string v = ascii_lower(KORVAN_TRY(flag_value(flag)));
        if (v == "default") r.network = NetworkMode::Default;
        else if (v == "none") r.network = NetworkMode::None;
        else if (v == "host") r.network = NetworkMode::Host;
        else return core::Error::make("unsupported --network value '" + v + "'");
      } else if (flag.name == "security") {
        std::string v = ascii_lower(KORVAN_TRY(flag_value(flag)));
        if (v == "sandbox") r.security = SecurityMode::Sandbox;
        else if (v == "insecure") r.security = SecurityMode::Insecure;
        else return core::Error::make("unsupported --security value '" + v + "'");
      } else {
        return core::Error::make("unknown flag: --" + flag.name);
      }
    }
    std::string_view rest = std::string_view(raw.args).substr(f.rest);
    if (!raw.heredocs.empty()) {
      auto markers = KORVAN_TRY(find_heredoc_markers(rest, escape_));
      if (markers.size() == 1 && trim(rest) == trim(rest.substr(markers[0].begin, markers[0].end - markers[0].begin))) {
        // A RUN made of one here-document runs its body as the script.
        r.command = ShellOrExec::shell(raw.heredocs[0].script());
      } else {
        // The shell reads the here-documents itself: the body lines and the
        // terminator follow the command line as they were written.
        std::string text(rest);
        for (const auto& doc : raw.heredocs) {
          text += "\n";
          for (const auto& l : doc.lines) text += l + "\n";
          text += doc.terminator;
        }
        r.command = ShellOrExec::shell(std::move(text));
      }
    } else {
      if (rest.empty()) return core::Error::make("RUN requires at least one argument");
      r.command = command_form(rest);
    }
    if (expanding()) {
      for (const auto& name : stage_scope_.arg_order) {
        const auto& value = stage_scope_.args[name];
        if (value && !stage_scope_.env.count(name)) r.build_args.emplace_back(name, *value);
      }
    }
    push(Instruction::run(std::move(r)));
    return {};
  }

  core::Status copy(const RawInstruction& raw) {
    Flags f = take_flags(raw.args, escape_);
    CopyInstruction c;
    for (const auto& flag : f.flags) {
      if (flag.name == "from") {
        if (!c.from) c.from = KORVAN_TRY(flag_value(flag));
      } else if (flag.name == "chown") {
        if (!c.chown) c.chown = KORVAN_TRY(flag_value(flag));
      } else if (flag.name == "chmod") {
        if (!c.chmod) c.chmod = KORVAN_TRY(flag_value(flag));
      } else if (flag.name == "link") {
        c.link = true;
      } else if (flag.name == "exclude") {
        c.exclude.push_back(KORVAN_TRY(flag_value(flag)));
      } else {
        dockerfile_warning(kTarget, "COPY flag ignored: --" + flag.name, raw.line);
      }
    }
    if (!raw.heredocs.empty()) return build_error::invalid_instruction("COPY", "here-documents as sources are not supported");
    auto p = KORVAN_TRY(paths(std::string_view(raw.args).substr(f.rest)));
    if (p.size() < 2) return build_error::invalid_instruction("COPY", "COPY requires at least one source and a destination");
    c.destination = std::move(p.back());
    p.pop_back();
    c.sources = std::move(p);
    push(Instruction::copy(std::move(c)));
    return {};
  }

  core::Status add(const RawInstruction& raw) {
    Flags f = take_flags(raw.args, escape_);
    AddInstruction a;
    for (const auto& flag : f.flags) {
      if (flag.name == "chown") {
        if (!a.chown) a.chown = KORVAN_TRY(flag_value(flag));
      } else if (flag.name == "chmod") {
        if (!a.chmod) a.chmod = KORVAN_TRY(flag_value(flag));
      } else if (flag.name == "checksum") {
        if (!a.checksum) a.checksum = KORVAN_TRY(flag_value(flag));
      } else if (flag.name == "keep-git-dir") {
        a.keep_git_dir = KORVAN_TRY(flag_bool(flag));
      } else if (flag.name == "link") {
        a.link = true;
      } else {
        return core::Error::make("unknown flag: --" + flag.name);
      }
    }
    if (!raw.heredocs.empty()) return build_error::invalid_instruction("ADD", "here-documents as sources are not supported");
    auto p = KORVAN_TRY(paths(std::string_view(raw.args).substr(f.rest)));
    if (p.size() < 2) return build_error::invalid_instruction("ADD", "ADD requires at least one source and a destination");
    a.destination = std::move(p.back());
    p.pop_back();
    a.sources = std::move(p);
    push(Instruction::add(std::move(a)));
    return {};
  }

  core::Status healthcheck(std::string_view args) {
    KORVAN_TRY(need_args("HEALTHCHECK", args));
    Flags f = take_flags(args, escape_);
    HealthCheck check;
    for (const auto& flag : f.flags) {
      std::optional<core::Duration>* slot = nullptr;
      if (flag.name == "interval") slot = &check.interval;
      else if (flag.name == "timeout") slot = &check.timeout;
      else if (flag.name == "start-period") slot = &check.start_period;
      else if (flag.name == "start-interval") slot = &check.start_interval;
      if (slot != nullptr) {
        std::string v = KORVAN_TRY(flag_value(flag));
        auto d = parse_go_duration(v);
        if (!d) return build_error::invalid_instruction("HEALTHCHECK", "--" + flag.name + ": " + d.error().message());
        *slot = *d;
      } else if (flag.name == "retries") {
        std::string v = KORVAN_TRY(flag_value(flag));
        std::uint64_t n = 0;
        bool ok = !v.empty() && v.size() <= 10;
        for (char c : v) ok = ok && c >= '0' && c <= '9';
        if (ok) n = std::stoull(v);
        if (!ok || n > UINT32_MAX) return build_error::invalid_instruction("HEALTHCHECK", "invalid --retries value '" + v + "'");
        check.retries = static_cast<std::uint32_t>(n);
      } else {
        return core::Error::make("unknown flag: --" + flag.name);
      }
    }
    // The check's image config keeps whole seconds only; a shorter interval
    // would be written as "0s", which means "default" to the runtime.
    if (check.interval && *check.interval < core::Duration::from_secs(1))
      return build_error::invalid_instruction(
          "HEALTHCHECK", "--interval must be at least 1s, got " + core::debug_duration(*check.interval));
    std::string_view rest = trim(args.substr(f.rest));
    if (ascii_lower(rest) == "none") {
      if (!f.flags.empty()) return build_error::invalid_instruction("HEALTHCHECK", "options are not allowed with NONE");
      push(Instruction::healthcheck(HealthcheckInstruction{}));
      return {};
    }
    if (rest.size() > 3 && ascii_lower(rest.substr(0, 3)) == "cmd" && is_space(rest[3])) {
      check.command = command_form(trim_left(rest.substr(4)));
    } else if (ascii_lower(rest) == "cmd" || rest.empty()) {
      return build_error::invalid_instruction("HEALTHCHECK", "missing the check command");
    } else {
      check.command = ShellOrExec::shell(std::string(rest));
    }
    push(Instruction::healthcheck(HealthcheckInstruction{std::move(check)}));
    return {};
  }

  const ParseOptions& options_;
  char escape_;
  Dockerfile out_;
  std::optional<Stage> current_;
  std::vector<std::string> from_texts_;  // per stage: the base image text after word processing
  Scope global_scope_;
  Scope stage_scope_;
  std::map<std::string, EnvMap> stage_env_;  // final ENV of each named stage
};

}  // namespace

core::Result<Dockerfile> parse_dockerfile(std::string_view text, const ParseOptions& options) {
  Lexer lexer(text);
  auto raws = KORVAN_TRY(lexer.run());
  return Parser(options, lexer.escape()).run(raws);
}

}  // namespace korvan::builder
