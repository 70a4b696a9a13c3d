#pragma once
// Strict JSON record reader.
//
// Records are declared once (`JsonRecord<T>`: the record's name, its keys in
// declaration order, per key how its value reads and what an absent key means)
// and read from JSON text in either of two forms: an object (keyed form) or an
// array of the values in declaration order (positional form). Enumerations
// (`JsonEnum<E>`) and internally tagged unions (`JsonTaggedUnion<U>`) are
// declared the same way.
//
// The reader is strict where a generic JSON parser is lenient: a key given twice
// in one record is refused, unknown keys are refused or skipped as the record
// says, integers must fit their width, strings must be valid UTF-8 without lone
// surrogates, nesting is bounded, and only whitespace may follow the value.
//
// Messages keep one wording across the program ("missing field `image`",
// "invalid length 2, expected struct ServiceSpec with 21 elements", "invalid
// type: null, expected a boolean", "EOF while parsing an object", ...) and carry
// the line and column (both from 1) where reading stopped, shown as
// "<message> at line L column C".
//
// Where a position is reported: an error about a scalar (wrong type, out of
// range, unknown enumeration name) points at the scalar's last character; an
// error the record layer finds about a whole object or array (missing key,
// unknown or duplicate key, too short an array) is placed when the enclosing
// object or array is left, so a missing key points at the closing brace. A
// union is first read whole into a buffer and its body examined afterwards, so
// errors in a union body point just past the union.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/error.hpp"

namespace korvan::core {

// ---------------------------------------------------------------------------
// Errors

enum class JsonErrc {
  Syntax = 1,  // the text is not well-formed JSON
  Data,        // well-formed JSON that does not fit the declared records
  Eof,         // the text ends in the middle of a value
};
const std::error_category& json_category();
std::error_code make_error_code(JsonErrc e);

}  // namespace korvan::core

template <>
struct std::is_error_code_enum<korvan::core::JsonErrc> : std::true_type {};

namespace korvan::core {

class JsonError {
 public:
  JsonError(std::string message, JsonErrc kind = JsonErrc::Data)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  JsonErrc kind() const { return kind_; }
  // Line and column from 1; 0 while the error has not been placed yet.
  uint32_t line() const { return line_; }
  uint32_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }
  void set_position(uint32_t line, uint32_t column) {
    line_ = line;
    column_ = column;
  }

  // "<message> at line L column C" (the message alone when not placed).
  std::string display() const;
  // A core::Error whose message is display(), classified by kind().
  Error to_error() const;

  // The record layer's messages.
  static JsonError missing_field(std::string_view key);
  static JsonError duplicate_field(std::string_view key);
  // `expected` lists the declared keys: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
  static JsonError unknown_field(std::string_view key, std::span<const std::string_view> expected);
  static JsonError unknown_variant(std::string_view name, std::span<const std::string_view> expected);
  static JsonError invalid_length(size_t length, std::string_view expected);
  static JsonError invalid_type(std::string_view found, std::string_view expected);
  static JsonError invalid_value(std::string_view found, std::string_view expected);
  static JsonError custom(std::string message) { return JsonError(std::move(message)); }

 private:
  std::string message_;
  JsonErrc kind_;
  uint32_t line_ = 0;
  uint32_t column_ = 0;
};

// A value or a JsonError; works with KORVAN_TRY.
template <class T>
class [[nodiscard]] JsonResult {
 public:
  JsonResult(const T& v) : v_(std::in_place_index<0>, v) {}
  JsonResult(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                             !std::is_same_v<std::decay_t<U>, JsonError> &&
                                             !std::is_same_v<std::decay_t<U>, JsonResult>>>
  JsonResult(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  JsonResult(JsonError e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { check(0); return std::get<0>(v_); }
  const T& value() const& { check(0); return std::get<0>(v_); }
  T&& value() && { check(0); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  JsonError& error() & { check(1); return std::get<1>(v_); }
  const JsonError& error() const& { check(1); return std::get<1>(v_); }
  JsonError&& error() && { check(1); return std::get<1>(std::move(v_)); }

  // Converts to the project-wide result type.
  Result<T> to_result() && {
    if (has_value()) return std::move(*this).value();
    return error().to_error();
  }

 private:
  void check(size_t want) const {
    if (v_.index() != want) check_failed("JsonResult accessed in the wrong state", __FILE__, __LINE__);
  }
  std::variant<T, JsonError> v_;
};

template <>
class [[nodiscard]] JsonResult<void> {
 public:
  JsonResult() = default;
  JsonResult(JsonError e) : e_(std::move(e)) {}
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (e_) check_failed("JsonResult<void>::value() on an error", __FILE__, __LINE__);
  }
  JsonError& error() & { return *e_; }
  const JsonError& error() const& { return *e_; }
  JsonError&& error() && { return std::move(*e_); }
  Status to_result() && {
    if (has_value()) return {};
    return e_->to_error();
  }

 private:
  std::optional<JsonError> e_;
};
using JsonStatus = JsonResult<void>;

// ---------------------------------------------------------------------------
// Generic values

// Any JSON value, as read: objects keep their members in the order given,
// repeated names included (callers decide what a repeat means).
class JsonValue {
 public:
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  using Array = std::vector<JsonValue>;
  using Member = std::pair<std::string, JsonValue>;
  using Object = std::vector<Member>;

  JsonValue() = default;
  static JsonValue null() { return JsonValue(); }
  static JsonValue boolean(bool b) { return JsonValue(Data(std::in_place_index<1>, b)); }
  static JsonValue unsigned_int(uint64_t v) { return JsonValue(Data(std::in_place_index<2>, v)); }
  // Negative integers only; non-negative ones are unsigned.
  static JsonValue signed_int(int64_t v) { return JsonValue(Data(std::in_place_index<3>, v)); }
  static JsonValue floating(double v) { return JsonValue(Data(std::in_place_index<4>, v)); }
  static JsonValue string(std::string s) { return JsonValue(Data(std::in_place_index<5>, std::move(s))); }
  static JsonValue array(Array a = {}) { return JsonValue(Data(std::in_place_index<6>, std::move(a))); }
  static JsonValue object(Object o = {}) { return JsonValue(Data(std::in_place_index<7>, std::move(o))); }

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }
  bool as_bool() const { return std::get<1>(data_); }
  uint64_t as_unsigned() const { return std::get<2>(data_); }
  int64_t as_signed() const { return std::get<3>(data_); }
  double as_float() const { return std::get<4>(data_); }
  // Any number as a double.
  double as_double() const;
  const std::string& as_string() const { return std::get<5>(data_); }
  const Array& as_array() const { return std::get<6>(data_); }
  Array& as_array() { return std::get<6>(data_); }
  const Object& as_object() const { return std::get<7>(data_); }
  Object& as_object() { return std::get<7>(data_); }

  // The member named `key` (the last one when repeated), or null.
  const JsonValue* find(std::string_view key) const;

  // How messages name the value: null, boolean `true`, integer `5`,
  // floating point `1.5`, string "abc", sequence, map.
  std::string describe() const;

  // Compact JSON text; object members in their stored order.
  std::string dump() const;

  bool operator==(const JsonValue& other) const = default;

 private:
  using Data = std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;
  explicit JsonValue(Data d) : data_(std::move(d)) {}
  Data data_;
};

// ---------------------------------------------------------------------------
// Sources

// A number as the text gave it: non-negative integers are unsigned, negative
// integers signed, everything else (a fraction, an exponent, an integer beyond
// 64 bits, -0) a float.
struct JsonNumber {
  enum class Kind { Unsigned, Signed, Float } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
  std::string describe() const;
};

struct JsonOptions {
  // Containers may nest at most depth_budget - 1 deep; entering the level that
  // uses up the budget fails with "recursion limit exceeded".
  uint32_t depth_budget = 128;
};

// Where values come from: JSON text (JsonReader) or a value already read into
// a buffer (JsonValueSource, used for the bodies of tagged unions). The record
// layer below is written once against this interface.
//
// Protocol: every read consumes exactly one value. Containers are entered with
// begin(), walked with next_key()/next_element() (each followed by exactly one
// value read), and left with end() on success or abort() on failure.
class JsonSource {
 public:
  enum class Container { Object, Array };
  virtual ~JsonSource() = default;

  // Enters an object and/or an array; any other value fails with
  // "invalid type: <found>, expected <expecting>".
  virtual JsonResult<Container> begin(std::string_view expecting, bool accept_object,
                                      bool accept_array) = 0;
  // Next member of the current object: false at its end.
  virtual JsonResult<bool> next_key(std::string& key) = 0;
  // Next element of the current array: false at its end.
  virtual JsonResult<bool> next_element() = 0;
  // Leaves the current container after its last member or element.
  virtual JsonStatus end() = 0;
  // Leaves the current container after a failure inside it and returns the
  // error, placed if it was not yet.
  virtual JsonError abort(JsonError err) = 0;

  // Consumes a null and returns true, or returns false and consumes nothing.
  virtual JsonResult<bool> take_null() = 0;
  virtual JsonResult<bool> read_bool(std::string_view expecting) = 0;
  virtual JsonResult<std::string> read_string(std::string_view expecting) = 0;
  virtual JsonResult<JsonNumber> read_number(std::string_view expecting) = 0;
  // A unit value: null (and, from a buffer, an empty object).
  virtual JsonStatus read_unit() = 0;
  // An enumeration: a string naming it, or an object with that name as its
  // only key (from text: with null as its value).
  virtual JsonResult<size_t> read_variant(std::span<const std::string_view> names) = 0;
  // A name given as a string only (the tag of a union).
  virtual JsonResult<size_t> read_identifier(std::span<const std::string_view> names) = 0;
  // Any value, whole.
  virtual JsonResult<JsonValue> read_value() = 0;
  virtual JsonStatus skip_value() = 0;

  // Places an error found right after the value last read.
  virtual JsonError place(JsonError err) = 0;

  // Integers of a given width: "u8", "u16", "u32", "u64", "i32", "i64".
  JsonResult<uint64_t> read_unsigned(uint64_t max, std::string_view kind);
  JsonResult<int64_t> read_signed(int64_t min, int64_t max, std::string_view kind);
  JsonResult<double> read_f64();
};

// Reads JSON text.
class JsonReader final : public JsonSource {
 public:
  explicit JsonReader(std::string_view text, JsonOptions options = {});
  ~JsonReader() override;

  // Fails with "trailing characters" unless only whitespace is left.
  JsonStatus finish();
  // Places an error at the reader's current position if it has none yet.
  JsonError place_here(JsonError err);

  // JsonSource
  JsonResult<Container> begin(std::string_view expecting, bool accept_object, bool accept_array) override;
  JsonResult<bool> next_key(std::string& key) override;
  JsonResult<bool> next_element() override;
  JsonStatus end() override;
  JsonError abort(JsonError err) override;
  JsonResult<bool> take_null() override;
  JsonResult<bool> read_bool(std::string_view expecting) override;
  JsonResult<std::string> read_string(std::string_view expecting) override;
  JsonResult<JsonNumber> read_number(std::string_view expecting) override;
  JsonStatus read_unit() override;
  JsonResult<size_t> read_variant(std::span<const std::string_view> names) override;
  JsonResult<size_t> read_identifier(std::span<const std::string_view> names) override;
  JsonResult<JsonValue> read_value() override;
  JsonStatus skip_value() override;
  JsonError place(JsonError err) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a buffered JsonValue. Its errors carry no position: the text reader
// that produced the buffer places them.
class JsonValueSource final : public JsonSource {
 public:
  explicit JsonValueSource(const JsonValue& root);

  // JsonSource
  JsonResult<Container> begin(std::string_view expecting, bool accept_object, bool accept_array) override;
  JsonResult<bool> next_key(std::string& key) override;
  JsonResult<bool> next_element() override;
  JsonStatus end() override;
  JsonError abort(JsonError err) override;
  JsonResult<bool> take_null() override;
  JsonResult<bool> read_bool(std::string_view expecting) override;
  JsonResult<std::string> read_string(std::string_view expecting) override;
  JsonResult<JsonNumber> read_number(std::string_view expecting) override;
  JsonStatus read_unit() override;
  JsonResult<size_t> read_variant(std::span<const std::string_view> names) override;
  JsonResult<size_t> read_identifier(std::span<const std::string_view> names) override;
  JsonResult<JsonValue> read_value() override;
  JsonStatus skip_value() override;
  JsonError place(JsonError err) override { return err; }

 private:
  struct Frame {
    const JsonValue* container;
    size_t next = 0;
  };
  const JsonValue* take();
  const JsonValue* root_;
  bool root_taken_ = false;
  const JsonValue* pending_ = nullptr;
  std::vector<Frame> frames_;
};

// ---------------------------------------------------------------------------
// Value readers

// Reads a T from a source; specialise for records (usually by forwarding to a
// JsonRecord's read). Provided for text, bool, integers, double, JsonValue,
// std::optional, std::vector and maps keyed by text.
template <class T, class = void>
struct JsonReadTraits;

template <class T>
JsonResult<T> json_read(JsonSource& src) {
  return JsonReadTraits<T>::read(src);
}

template <>
struct JsonReadTraits<std::string> {
  static JsonResult<std::string> read(JsonSource& s) { return s.read_string("a string"); }
};
template <>
struct JsonReadTraits<bool> {
  static JsonResult<bool> read(JsonSource& s) { return s.read_bool("a boolean"); }
};
template <>
struct JsonReadTraits<double> {
  static JsonResult<double> read(JsonSource& s) { return s.read_f64(); }
};
template <>
struct JsonReadTraits<JsonValue> {
  static JsonResult<JsonValue> read(JsonSource& s) { return s.read_value(); }
};

namespace json_detail {
template <class T>
constexpr std::string_view int_kind() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}
}  // namespace json_detail

template <class T>
struct JsonReadTraits<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static JsonResult<T> read(JsonSource& s) {
    if constexpr (std::is_unsigned_v<T>) {
      auto v = s.read_unsigned(std::numeric_limits<T>::max(), json_detail::int_kind<T>());
      if (!v) return std::move(v).error();
      return static_cast<T>(*v);
    } else {
      auto v = s.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                             json_detail::int_kind<T>());
      if (!v) return std::move(v).error();
      return static_cast<T>(*v);
    }
  }
};

template <class T>
struct JsonReadTraits<std::optional<T>> {
  static JsonResult<std::optional<T>> read(JsonSource& s) {
    auto null = KORVAN_TRY(s.take_null());
    if (null) return std::optional<T>();
    return std::optional<T>(KORVAN_TRY(json_read<T>(s)));
  }
};

// A list reader built from an element reader.
template <class F>
auto json_list(F element) {
  using R = decltype(element(std::declval<JsonSource&>()));
  using T = std::decay_t<decltype(std::declval<R&>().value())>;
  return [element](JsonSource& s) -> JsonResult<std::vector<T>> {
    KORVAN_TRY(s.begin("a sequence", false, true));
    std::vector<T> out;
    while (true) {
      auto more = s.next_element();
      if (!more) return s.abort(std::move(more).error());
      if (!*more) break;
      auto v = element(s);
      if (!v) return s.abort(std::move(v).error());
      out.push_back(std::move(*v));
    }
    KORVAN_TRY(s.end());
    return out;
  };
}

// A map reader (object keyed by text) built from a value reader; a key given
// twice keeps the later value.
template <class Map, class F>
auto json_map(F value) {
  return [value](JsonSource& s) -> JsonResult<Map> {
    KORVAN_TRY(s.begin("a map", true, false));
    Map out;
    std::string key;
    while (true) {
      auto more = s.next_key(key);
      if (!more) return s.abort(std::move(more).error());
      if (!*more) break;
      auto v = value(s);
      if (!v) return s.abort(std::move(v).error());
      out.insert_or_assign(std::move(key), std::move(*v));
    }
    KORVAN_TRY(s.end());
    return out;
  };
}

// An optional reader built from a value reader: null gives "not given".
template <class F>
auto json_optional(F inner) {
  using R = decltype(inner(std::declval<JsonSource&>()));
  using T = std::decay_t<decltype(std::declval<R&>().value())>;
  return [inner](JsonSource& s) -> JsonResult<std::optional<T>> {
    auto null = KORVAN_TRY(s.take_null());
    if (null) return std::optional<T>();
    return std::optional<T>(KORVAN_TRY(inner(s)));
  };
}

template <class T>
struct JsonReadTraits<std::vector<T>> {
  static JsonResult<std::vector<T>> read(JsonSource& s) {
    return json_list([](JsonSource& src) { return json_read<T>(src); })(s);
  }
};
template <class V, class C, class A>
struct JsonReadTraits<std::map<std::string, V, C, A>> {
  static JsonResult<std::map<std::string, V, C, A>> read(JsonSource& s) {
    return json_map<std::map<std::string, V, C, A>>([](JsonSource& src) { return json_read<V>(src); })(s);
  }
};
template <class V, class H, class E, class A>
struct JsonReadTraits<std::unordered_map<std::string, V, H, E, A>> {
  static JsonResult<std::unordered_map<std::string, V, H, E, A>> read(JsonSource& s) {
    return json_map<std::unordered_map<std::string, V, H, E, A>>(
        [](JsonSource& src) { return json_read<V>(src); })(s);
  }
};

// ---------------------------------------------------------------------------
// Enumerations

// An enumeration read by name, matched exactly (no case folding). From text:
// a string naming the value, or an object whose only key names it and whose
// value is null. From a buffer: a string, or an object with one key whose
// value is null or an empty object.
template <class E>
class JsonEnum {
 public:
  JsonEnum(std::initializer_list<std::pair<std::string_view, E>> values) {
    for (const auto& [name, value] : values) {
      names_.push_back(name);
      values_.push_back(value);
    }
  }
  // Names in declaration order; the i-th names the value static_cast<E>(i).
  explicit JsonEnum(std::span<const std::string_view> names) {
    for (size_t i = 0; i < names.size(); ++i) {
      names_.push_back(names[i]);
      values_.push_back(static_cast<E>(i));
    }
  }
  JsonResult<E> read(JsonSource& s) const {
    auto index = KORVAN_TRY(s.read_variant(names_));
    return values_[index];
  }
  // The value named `name`, or nothing.
  std::optional<E> find(std::string_view name) const {
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return values_[i];
    return std::nullopt;
  }
  // The written name of `value`.
  std::string_view name(E value) const {
    for (size_t i = 0; i < values_.size(); ++i)
      if (values_[i] == value) return names_[i];
    return {};
  }
  std::span<const std::string_view> names() const { return names_; }
  auto reader() const {
    return [this](JsonSource& s) { return read(s); };
  }

 private:
  std::vector<std::string_view> names_;
  std::vector<E> values_;
};

// ---------------------------------------------------------------------------
// Records

enum class JsonUnknownKeys { Reject, Skip };

// One declared key of a record T.
template <class T>
struct JsonField {
  enum class Absent {
    Required,  // must be given (keyed and positional form)
    Default,   // an absent key or a missing trailing element takes a default
    Optional,  // keyed form: absent means "not given"; positional: must be present (maybe null)
  };
  std::string_view key;
  std::function<JsonStatus(JsonSource&, T&)> read;
  Absent absent = Absent::Required;
  std::function<void(T&)> apply_absent;  // Default and Optional: what absence means
};

namespace json_detail {
template <class T, class M, class F>
std::function<JsonStatus(JsonSource&, T&)> assign(M T::*member, F reader) {
  return [member, reader](JsonSource& s, T& out) -> JsonStatus {
    auto v = reader(s);
    if (!v) return std::move(v).error();
    out.*member = std::move(*v);
    return {};
  };
}
template <class M>
auto default_reader() {
  return [](JsonSource& s) { return json_read<M>(s); };
}
}  // namespace json_detail

// A key that must be given.
template <class T, class M, class F = decltype(json_detail::default_reader<M>())>
JsonField<T> json_required(std::string_view key, M T::*member, F reader = json_detail::default_reader<M>()) {
  return {key, json_detail::assign(member, reader), JsonField<T>::Absent::Required, nullptr};
}

// A key that takes `fallback` when absent (or, positionally, when the array
// ends before it). Null is not accepted unless the reader accepts it.
template <class T, class M, class V, class F = decltype(json_detail::default_reader<M>())>
JsonField<T> json_default(std::string_view key, M T::*member, V fallback,
                          F reader = json_detail::default_reader<M>()) {
  M value(std::move(fallback));
  return {key, json_detail::assign(member, reader), JsonField<T>::Absent::Default,
          [member, value](T& out) { out.*member = value; }};
}

// An optional key: absent or null means "not given" in the keyed form; in the
// positional form its element must be present (null allowed).
template <class T, class M, class F = decltype(json_detail::default_reader<std::optional<M>>())>
JsonField<T> json_optional_field(std::string_view key, std::optional<M> T::*member,
                                 F reader = json_detail::default_reader<std::optional<M>>()) {
  return {key, json_detail::assign(member, reader), JsonField<T>::Absent::Optional,
          [member](T& out) { out.*member = std::nullopt; }};
}

// A record declaration. `expecting` names the record in messages, e.g.
// "struct ImageSpec" or "struct variant ScaleSpec::Fixed"; the positional form
// adds " with N elements".
template <class T>
class JsonRecord {
 public:
  JsonRecord(std::string expecting, std::vector<JsonField<T>> fields,
             JsonUnknownKeys unknown = JsonUnknownKeys::Reject)
      : expecting_(std::move(expecting)), fields_(std::move(fields)), unknown_(unknown) {
    for (const auto& f : fields_) keys_.push_back(f.key);
    positional_ = expecting_ + " with " + std::to_string(fields_.size()) +
                  (fields_.size() == 1 ? " element" : " elements");
  }

  // Reads the record in keyed or positional form; `initial` is the value the
  // fields are written into (for members no key sets).
  JsonResult<T> read(JsonSource& s, T initial = T{}) const {
    auto container = KORVAN_TRY(s.begin(expecting_, true, true));
    JsonStatus st = container == JsonSource::Container::Object ? read_keyed(s, initial)
                                                               : read_positional(s, initial);
    if (!st) return s.abort(std::move(st).error());
    KORVAN_TRY(s.end());
    return initial;
  }
  auto reader() const {
    return [this](JsonSource& s) { return read(s); };
  }

  const std::string& expecting() const { return expecting_; }
  std::span<const std::string_view> keys() const { return keys_; }

 private:
  JsonStatus read_keyed(JsonSource& s, T& out) const {
    std::vector<bool> seen(fields_.size(), false);
    std::string key;
    while (true) {
      auto more = KORVAN_TRY(s.next_key(key));
      if (!more) break;
      size_t index = find(key);
      if (index == fields_.size()) {
        if (unknown_ == JsonUnknownKeys::Reject) return JsonError::unknown_field(key, keys_);
        KORVAN_TRY(s.skip_value());
        continue;
      }
      if (seen[index]) return JsonError::duplicate_field(key);
      seen[index] = true;
      KORVAN_TRY(fields_[index].read(s, out));
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (seen[i]) continue;
      if (fields_[i].absent == JsonField<T>::Absent::Required) return JsonError::missing_field(fields_[i].key);
      fields_[i].apply_absent(out);
    }
    return {};
  }

  JsonStatus read_positional(JsonSource& s, T& out) const {
    bool exhausted = false;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!exhausted) exhausted = !KORVAN_TRY(s.next_element());
      if (exhausted) {
        if (fields_[i].absent != JsonField<T>::Absent::Default) return JsonError::invalid_length(i, positional_);
        fields_[i].apply_absent(out);
        continue;
      }
      KORVAN_TRY(fields_[i].read(s, out));
    }
    return {};
  }

  size_t find(std::string_view key) const {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) return i;
    return keys_.size();
  }

  std::string expecting_;
  std::string positional_;
  std::vector<JsonField<T>> fields_;
  std::vector<std::string_view> keys_;
  JsonUnknownKeys unknown_;
};

// ---------------------------------------------------------------------------
// Internally tagged unions

// A union whose variant is named by a tag key inside the value:
//   {"mode": "fixed", "replicas": 3}   or   ["fixed", 3]
// The whole value is read into a buffer first (the tag may stand anywhere in
// the object); the other members, or the elements after the tag, form the
// variant's body, read afterwards by the variant's own reader from the buffer.
template <class U>
class JsonTaggedUnion {
 public:
  struct Variant {
    std::string_view name;
    // Reads the body; empty for a variant without a body, whose object form
    // ignores any other members and whose array form allows nothing after the tag.
    std::function<JsonResult<U>(JsonSource&)> read_body;
    std::function<U()> make_unit;
  };

  // `name` is the union's name as messages show it ("ScaleSpec").
  JsonTaggedUnion(std::string_view name, std::string_view tag, std::vector<Variant> variants)
      : expecting_("internally tagged enum " + std::string(name)), tag_(tag), variants_(std::move(variants)) {
    for (const auto& v : variants_) names_.push_back(v.name);
  }

  // A variant with a body read by `record`, converted to U by `wrap`.
  template <class B, class W>
  static Variant body(std::string_view name, const JsonRecord<B>& record, W wrap) {
    return {name, [&record, wrap](JsonSource& s) -> JsonResult<U> { return U(wrap(KORVAN_TRY(record.read(s)))); },
            nullptr};
  }
  // A variant without a body.
  template <class W>
  static Variant unit(std::string_view name, W make) {
    return {name, nullptr, [make] { return U(make()); }};
  }

  JsonResult<U> read(JsonSource& s) const {
    auto container = KORVAN_TRY(s.begin(expecting_, true, true));
    std::optional<size_t> tag;
    JsonValue body;
    JsonStatus st = container == JsonSource::Container::Object ? collect_object(s, tag, body)
                                                               : collect_array(s, tag, body);
    if (!st) return s.abort(std::move(st).error());
    KORVAN_TRY(s.end());

    const Variant& v = variants_[*tag];
    if (!v.read_body) {
      if (body.kind() == JsonValue::Kind::Array && !body.as_array().empty())
        return JsonError::invalid_length(body.as_array().size(), "0 elements in sequence");
      return v.make_unit();
    }
    JsonValueSource buffered(body);
    return v.read_body(buffered);
  }
  auto reader() const {
    return [this](JsonSource& s) { return read(s); };
  }
  std::span<const std::string_view> names() const { return names_; }

 private:
  JsonStatus collect_object(JsonSource& s, std::optional<size_t>& tag, JsonValue& body) const {
    body = JsonValue::object();
    std::string key;
    while (true) {
      auto more = KORVAN_TRY(s.next_key(key));
      if (!more) break;
      if (key == tag_) {
        if (tag) return JsonError::duplicate_field(tag_);
        tag = KORVAN_TRY(s.read_identifier(names_));
        continue;
      }
      auto value = KORVAN_TRY(s.read_value());
      body.as_object().emplace_back(std::move(key), std::move(value));
    }
    if (!tag) return JsonError::missing_field(tag_);
    return {};
  }

  JsonStatus collect_array(JsonSource& s, std::optional<size_t>& tag, JsonValue& body) const {
    body = JsonValue::array();
    if (!KORVAN_TRY(s.next_element())) return JsonError::missing_field(tag_);
    tag = KORVAN_TRY(s.read_identifier(names_));
    while (KORVAN_TRY(s.next_element())) body.as_array().push_back(KORVAN_TRY(s.read_value()));
    return {};
  }

  std::string expecting_;
  std::string tag_;
  std::vector<Variant> variants_;
  std::vector<std::string_view> names_;
};

// ---------------------------------------------------------------------------
// Whole texts

// Reads one JSON text with `reader` (a callable taking JsonSource&); only
// whitespace may follow the value.
template <class F>
auto json_read_text(std::string_view text, F reader, JsonOptions options = {})
    -> decltype(reader(std::declval<JsonSource&>())) {
  JsonReader r(text, options);
  auto v = reader(r);
  if (!v) return r.place_here(std::move(v).error());
  KORVAN_TRY(r.finish());
  return v;
}

// Reads one JSON text as a T (see JsonReadTraits).
template <class T>
JsonResult<T> json_read_text(std::string_view text, JsonOptions options = {}) {
  return json_read_text(text, [](JsonSource& s) { return json_read<T>(s); }, options);
}

// Parses one JSON text into a generic value.
JsonResult<JsonValue> json_parse(std::string_view text, JsonOptions options = {});

}  // namespace korvan::core
