#pragma once
// Strict YAML reading: a document tree of our own built from libyaml events,
// and a declarative record reader on top of it.
//
// The tree keeps what strict reading needs and a generic loader throws away:
// each scalar's raw text, its style (plain or quoted), its tag, and the line
// and column where every node starts. Aliases share the anchored node (no
// copy), so a document stays as small as its text; expansion is bounded by a
// repetition limit so an alias bomb is refused instead of walked.
//
// Reading a record: describe it once with RecordDecl (its keys in declaration
// order, which are required, and the reader of each), then read_record() refuses
// unknown and repeated keys, reports the first missing required key and leaves
// every absent key at the record's member initialiser. Failures carry the path
// from the root (services.web.endpoints[0]), the node's line and column and a
// message in the fixed forms of invalid_type(), unknown_field() etc.
//
// libyaml stays inside yaml_reader.cpp; this header is cheap.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/generic_value.hpp"

namespace korvan::core::yaml {

// A position in the text, both counted from 1.
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

enum class NodeKind { Scalar, Sequence, Mapping };
enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  ScalarStyle style = ScalarStyle::Plain;
  // As libyaml resolves it: empty (none), "!never" (local), or a full standard
  // tag such as "tag:yaml.org,2002:str" for "!!str".
  std::string tag;
  std::string text;  // scalar content as written (after YAML unescaping)
  Mark mark;
  std::vector<const Node*> items;                            // sequence
  std::vector<std::pair<const Node*, const Node*>> entries;  // mapping, in document order

  bool is_scalar() const { return kind == NodeKind::Scalar; }
  bool is_sequence() const { return kind == NodeKind::Sequence; }
  bool is_mapping() const { return kind == NodeKind::Mapping; }
  bool is_plain() const { return kind == NodeKind::Scalar && style == ScalarStyle::Plain; }
  // A key written with nothing after it.
  bool is_empty_plain() const { return is_plain() && text.empty() && tag.empty(); }
  // Unquoted empty, "~", "null", "Null" or "NULL".
  bool is_plain_null() const;
  // A tag beginning with "!" that is not a standard ("!!") one.
  bool has_local_tag() const { return !tag.empty() && tag[0] == '!'; }
};

// What follows the first document in the text.
enum class Trailing { None, MoreDocuments };

class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  // Never null: an empty text, or one holding only comments, is one empty
  // document whose root is an empty plain scalar at line 1 column 1.
  const Node* root() const { return root_; }
  Trailing trailing() const { return trailing_; }

 private:
  friend class Builder;
  std::deque<Node> nodes_;
  const Node* root_ = nullptr;
  Trailing trailing_ = Trailing::None;
};

struct LoadOptions {
  // Mappings and sequences nested deeper than this are refused with
  // "recursion limit exceeded" (aliases count with the depth they expand to).
  std::size_t max_depth = 128;
  // A document whose events, with every alias expanded, number more than
  // this many times its parse events is refused with "repetition limit
  // exceeded".
  std::size_t repetition_factor = 100;
};

// Parses the first document of `text`. Syntax errors, invalid UTF-8, the
// depth and repetition limits and unknown anchors fail here with the final
// message text (e.g. "unknown anchor at line 3 column 7"). A second document
// is not parsed: it is reported through Document::trailing() so that callers
// can report the first document's own faults first.
Result<Document> load(std::string_view text, const LoadOptions& options = {});

// ---- Scalar typing (YAML 1.2 core schema) ------------------------------------

enum class ScalarType { Null, Bool, Int, Float, String, BigInt };

struct TypedScalar {
  ScalarType type = ScalarType::String;
  bool boolean = false;
  bool negative = false;         // Int: held in `i` when negative, else `u`
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// How a scalar reads when its type is not known in advance: a plain scalar
// that is empty, ~, null/Null/NULL is null; true/True/TRUE/false/False/FALSE
// booleans; decimal integers with an optional sign (but not a run of digits
// with a leading zero such as 0755) and 0x/0o/0b forms integers; decimal and
// exponent forms, .inf and .nan floats; an integer beyond 64 bits is BigInt.
// Every quoted or block scalar, every "!!str" scalar and everything else is text.
TypedScalar type_scalar(const Node& node);

// The "what was found" part of messages: string "x", integer `5`,
// floating point `1.5`, boolean `true`, unit value, sequence, map.
std::string describe(const Node& node);
std::string describe_float(double f);
std::string quote_debug(std::string_view s);  // "x" with \" \\ \n escapes

// ---- Locations and failures ---------------------------------------------------

// One step of the path from the root; lives on the caller's stack so that the
// path text is only built when a failure is reported.
class Loc {
 public:
  static Loc root() { return Loc(); }
  Loc key(std::string_view k) const { return Loc(this, k, kNoIndex); }
  Loc index(std::size_t i) const { return Loc(this, {}, i); }
  // "services.web.endpoints[0]"; empty at the root.
  std::string path() const;

 private:
  static constexpr std::size_t kNoIndex = std::numeric_limits<std::size_t>::max();
  Loc() = default;
  Loc(const Loc* parent, std::string_view k, std::size_t i) : parent_(parent), key_(k), index_(i) {}
  const Loc* parent_ = nullptr;
  std::string_view key_;
  std::size_t index_ = kNoIndex;
  bool is_root() const { return parent_ == nullptr; }
};

struct ReadError {
  std::string message;
  std::string path;
  Mark mark;
  // "<path>: <message> at line L column C"; no "<path>: " at the root.
  std::string render() const;
};

// Collects the first failure of a read. Readers return false after calling
// fail(); nothing is read after the first failure.
class Reader {
 public:
  bool fail(const Loc& at, Mark mark, std::string message) {
    if (!error_) error_ = ReadError{std::move(message), at.path(), mark};
    return false;
  }
  bool fail(const Loc& at, const Node& node, std::string message) {
    return fail(at, node.mark, std::move(message));
  }
  const std::optional<ReadError>& error() const { return error_; }

 private:
  std::optional<ReadError> error_;
};

// Message forms.
std::string invalid_type(const Node& found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// ---- Value readers (direct form: a scalar field takes the text as written) ---

bool read_value(Reader& r, const Node& n, const Loc& at, std::string& out);
bool read_value(Reader& r, const Node& n, const Loc& at, bool& out);
bool read_value(Reader& r, const Node& n, const Loc& at, double& out);
bool read_unsigned(Reader& r, const Node& n, const Loc& at, std::uint64_t max,
                   std::string_view expected, std::uint64_t& out);
inline bool read_value(Reader& r, const Node& n, const Loc& at, std::uint8_t& out) {
  std::uint64_t v = 0;
  if (!read_unsigned(r, n, at, 0xFF, "u8", v)) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}
inline bool read_value(Reader& r, const Node& n, const Loc& at, std::uint16_t& out) {
  std::uint64_t v = 0;
  if (!read_unsigned(r, n, at, 0xFFFF, "u16", v)) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}
inline bool read_value(Reader& r, const Node& n, const Loc& at, std::uint32_t& out) {
  std::uint64_t v = 0;
  if (!read_unsigned(r, n, at, 0xFFFF'FFFF, "u32", v)) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}
inline bool read_value(Reader& r, const Node& n, const Loc& at, std::uint64_t& out) {
  return read_unsigned(r, n, at, ~std::uint64_t{0}, "u64", out);
}
// A generic value typed by type_scalar(); non-finite floats become null,
// mapping keys are their written text and a repeated key keeps the later value.
bool read_value(Reader& r, const Node& n, const Loc& at, GenericValue& out);

template <class T>
bool read_value(Reader& r, const Node& n, const Loc& at, std::optional<T>& out);
template <class T>
bool read_value(Reader& r, const Node& n, const Loc& at, std::vector<T>& out);
template <class T>
bool read_value(Reader& r, const Node& n, const Loc& at, std::unordered_map<std::string, T>& out);

// Optional: an unquoted null (empty, ~, null, Null, NULL) is absent.
template <class T>
bool read_value(Reader& r, const Node& n, const Loc& at, std::optional<T>& out) {
  if (n.is_plain_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_value(r, n, at, value)) return false;
  out = std::move(value);
  return true;
}

// List: a sequence; a key with nothing after it is the empty list.
template <class T>
bool read_value(Reader& r, const Node& n, const Loc& at, std::vector<T>& out) {
  out.clear();
  if (n.is_empty_plain()) return true;
  if (!n.is_sequence()) return r.fail(at, n, invalid_type(n, "a sequence"));
  out.reserve(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    T value{};
    if (!read_value(r, *n.items[i], at.index(i), value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// Map keyed by text: keys as written; a repeated key keeps the later value.
template <class T>
bool read_value(Reader& r, const Node& n, const Loc& at, std::unordered_map<std::string, T>& out) {
  out.clear();
  if (n.is_empty_plain()) return true;
  if (!n.is_mapping()) return r.fail(at, n, invalid_type(n, "a map"));
  out.reserve(n.entries.size());
  for (const auto& [k, v] : n.entries) {
    if (!k->is_scalar()) return r.fail(at, *k, invalid_type(*k, "a string"));
    T value{};
    if (!read_value(r, *v, at.key(k->text), value)) return false;
    out.insert_or_assign(k->text, std::move(value));
  }
  return true;
}

// ---- Declarative records -----------------------------------------------------

template <class T>
struct FieldDecl {
  std::string_view key;
  bool required = false;
  bool (*read)(Reader&, const Node&, const Loc&, T&) = nullptr;
};

template <class T, std::size_t N>
struct RecordDecl {
  std::string_view expecting;  // e.g. "struct ServiceSpec"
  std::array<FieldDecl<T>, N> fields;
  bool skip_unknown = false;   // unknown keys are read past instead of refused
  std::array<std::string_view, N> keys() const {
    std::array<std::string_view, N> k{};
    for (std::size_t i = 0; i < N; ++i) k[i] = fields[i].key;
    return k;
  }
};

template <class>
struct MemberClass;
template <class C, class M>
struct MemberClass<M C::*> {
  using type = C;
  using member = M;
};

// A field read by the read_value() overload of its member's type.
template <auto Member>
constexpr auto field(std::string_view key, bool required = false) {
  using C = typename MemberClass<decltype(Member)>::type;
  return FieldDecl<C>{key, required, [](Reader& r, const Node& n, const Loc& at, C& obj) {
                        return read_value(r, n, at, obj.*Member);
                      }};
}

// A field read by a custom reader of the member's type.
template <auto Member, auto Fn>
constexpr auto field_with(std::string_view key, bool required = false) {
  using C = typename MemberClass<decltype(Member)>::type;
  return FieldDecl<C>{key, required, [](Reader& r, const Node& n, const Loc& at, C& obj) {
                        return Fn(r, n, at, obj.*Member);
                      }};
}

// Reads a mapping into `out`, which starts from T's member initialisers (the
// record's own defaults, which can differ from what a holder gives the whole
// block when its key is left out). An empty plain scalar is a mapping without
// keys; any other non-mapping is refused.
template <class T, std::size_t N>
bool read_record(Reader& r, const Node& n, const Loc& at, const RecordDecl<T, N>& decl, T& out) {
  out = T{};
  if (n.is_empty_plain()) {
    // nothing given
  } else if (!n.is_mapping()) {
    return r.fail(at, n, invalid_type(n, decl.expecting));
  }
  std::array<bool, N> seen{};
  for (const auto& [k, v] : n.entries) {
    if (!k->is_scalar()) return r.fail(at, *k, invalid_type(*k, "field identifier"));
    std::size_t i = 0;
    while (i < N && decl.fields[i].key != k->text) ++i;
    if (i == N) {
      if (decl.skip_unknown) continue;
      const auto keys = decl.keys();
      return r.fail(at, *k, unknown_field(k->text, keys));
    }
    if (seen[i]) return r.fail(at, *k, duplicate_field(decl.fields[i].key));
    seen[i] = true;
    if (!decl.fields[i].read(r, *v, at.key(decl.fields[i].key), out)) return false;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (decl.fields[i].required && !seen[i]) return r.fail(at, n, missing_field(decl.fields[i].key));
  return true;
}

// Reads a whole document's root with `read`, then refuses a second document
// with "deserializing from YAML containing more than one document is not
// supported". Returns the rendered failure text.
template <class T, class F>
Result<T> read_document(std::string_view text, F&& read, const LoadOptions& options = {}) {
  auto doc = load(text, options);
  if (!doc) return std::move(doc).error();
  Reader r;
  T out{};
  if (!read(r, *doc->root(), Loc::root(), out)) return Error::make(r.error()->render());
  if (doc->trailing() == Trailing::MoreDocuments)
    return Error::make("deserializing from YAML containing more than one document is not supported");
  return out;
}

}  // namespace korvan::core::yaml
