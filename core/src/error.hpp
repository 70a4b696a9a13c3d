#pragma once
// The one error model of korvan: an error value with a chain of causes,
// outermost first, and a result type that carries either a value or an error.
//
// Each frame of the chain has a message and optionally a std::error_code; each
// library defines one `enum class Errc` with its own category, so callers can
// ask `err.has(SpecErrc::Validation)` anywhere in the chain.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvan::core {

class Error {
 public:
  struct Frame {
    std::string message;
    std::error_code code;
  };

  // A leaf error with a message and, optionally, the code that classifies it.
  static Error make(std::string message, std::error_code code = {});
  // A leaf error from an errno value: "<strerror> (os error <n>)".
  static Error from_errno(int err);
  // Same, wrapped in the context "<what>".
  static Error from_errno(int err, std::string what);

  // Wraps this error: `context` becomes the outermost message and the old chain
  // its causes.
  Error with_context(std::string context, std::error_code code = {}) &&;

  const std::string& message() const { return frames_.front().message; }
  std::error_code code() const { return frames_.front().code; }
  // True when any frame of the chain carries `code`.
  bool has(std::error_code code) const;
  template <class E, class = std::enable_if_t<std::is_error_code_enum_v<E>>>
  bool has(E e) const { return has(make_error_code(e)); }
  // The first code in the chain that belongs to `category`, or an empty code.
  std::error_code find(const std::error_category& category) const;

  const std::vector<Frame>& frames() const { return frames_; }
  // The causes as shown: every frame after the outermost, except those whose
  // text the frame before already says in full (equal, or its ": " ending).
  // Variants that quote their lower error ("OCI distribution error: {0}")
  // keep it as a frame for has() and find(); it is shown once.
  std::vector<std::string> causes() const;

  // The outermost message followed by ": cause" for each shown cause, on one
  // line.
  std::string flat() const;

  // Data carried for the caller beside the chain (a failed tool's standard
  // output, say): never part of the messages, the causes or the report. A
  // second value under one name replaces the first.
  Error with_attachment(std::string name, std::string value) &&;
  // The value attached under `name`, or null.
  const std::string* attachment(std::string_view name) const;

 private:
  Error() = default;
  // Whether frame i only repeats what frame i-1 already says.
  bool restates(size_t i) const;
  std::vector<Frame> frames_;
  std::vector<std::pair<std::string, std::string>> attachments_;
};

// Renders the report printed by the entry point:
//   Error: <message>
//
//   Caused by:
//       <cause>            (exactly one cause)
//       0: <cause>         (two or more, numbered from 0, width 5)
std::string render_error_report(const Error& err);

[[noreturn]] void check_failed(const char* expr, const char* file, int line);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                             !std::is_same_v<std::decay_t<U>, Error> &&
                                             !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { check_error(); return std::get<1>(v_); }
  const Error& error() const& { check_error(); return std::get<1>(v_); }
  Error&& error() && { check_error(); return std::get<1>(std::move(v_)); }

  // Wraps the error, if any, in `context`.
  Result context(std::string context) && {
    if (has_value()) return std::move(*this);
    return std::move(error()).with_context(std::move(context));
  }

 private:
  void check() const {
    if (v_.index() != 0) check_failed("Result::value() on an error", __FILE__, __LINE__);
  }
  void check_error() const {
    if (v_.index() != 1) check_failed("Result::error() on a value", __FILE__, __LINE__);
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (e_) check_failed("Result::value() on an error", __FILE__, __LINE__);
  }
  Error& error() & { return *e_; }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

  Result context(std::string context) && {
    if (has_value()) return {};
    return std::move(*e_).with_context(std::move(context));
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace korvan::core

// Evaluates a Result; on error returns the error from the enclosing function,
// otherwise yields the value. KORVAN_CO_TRY is the same for coroutines.
#define KORVAN_TRY(expr)                                 \
  ({                                                     \
    auto&& korvan_try_r_ = (expr);                       \
    if (!korvan_try_r_.has_value())                      \
      return std::move(korvan_try_r_).error();           \
    std::move(korvan_try_r_).value();                    \
  })

#define KORVAN_CO_TRY(expr)                              \
  ({                                                     \
    auto&& korvan_try_r_ = (expr);                       \
    if (!korvan_try_r_.has_value())                      \
      co_return std::move(korvan_try_r_).error();        \
    std::move(korvan_try_r_).value();                    \
  })

// Broken invariants end the process; never use on input or the environment.
#define KORVAN_CHECK(expr) \
  ((expr) ? (void)0 : ::korvan::core::check_failed(#expr, __FILE__, __LINE__))
