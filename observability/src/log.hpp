#pragma once
// Structured logging: events with a level, a target (the component, e.g.
// "korvan_agent"), a message and named fields, optionally inside spans. Cheap
// to include; the filter, the formats and the sinks live in the .cpp files of
// this library and are configured once at start-up (setup.hpp).
//
//   KORVAN_INFO("korvan_agent", "Scaling service", {{"service", name}, {"to", to}});
//
// Field values are texts, numbers or booleans; a core::Secret prints as ***.
// Until the program installs its subscriber, warnings and errors go to
// standard error and everything else is dropped.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/src/secret.hpp"

namespace korvan::obs {

enum class Level { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"
std::string_view level_label(Level level);

namespace detail {
std::string float_text(double value);
}

struct Field {
  std::string_view key;
  std::string value;
  // Numbers and booleans: written without quotes where the format types values.
  bool raw = false;

  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  Field(std::string_view k, const core::Secret&) : key(k), value("***") {}
  template <class N, class = std::enable_if_t<std::is_arithmetic_v<N>>>
  Field(std::string_view k, N n) : key(k), value(text_of(n)), raw(true) {}

 private:
  template <class N>
  static std::string text_of(N n) {
    if constexpr (std::is_same_v<N, bool>) {
      return n ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<N>) {
      return detail::float_text(static_cast<double>(n));
    } else {
      return std::to_string(n);
    }
  }
};

// True when an event of `level` for `target` would be written anywhere. Never
// allocates: callers test it before building fields (the macros below do).
bool enabled(Level level, std::string_view target);

// Writes one event (after the filter check).
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {},
         std::source_location where = std::source_location::current());

struct SpanData;

// A span: a named stretch of work with fields of its own. Events logged on a
// thread while the span is entered there carry it (and its parents) as their
// context; when the span ends it logs one "close" event with "time.busy" (time
// spent entered) and "time.idle" (the rest of its life).
//
// Entering is per thread and must not be held across a co_await: a coroutine
// may resume on another thread. Enter around synchronous stretches instead:
//
//   obs::Span span(obs::Level::Info, "korvan_agent", "create_container",
//                  {{"container.id", id}});
//   { auto entered = span.enter(); KORVAN_INFO(...); }
//
// A span whose level and target the filter rejects costs nothing and logs
// nothing. Its parent is the span entered on the creating thread, if any.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {},
       std::source_location where = std::source_location::current());
  ~Span();
  Span(Span&& other) noexcept = default;
  Span& operator=(Span&&) = delete;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  bool is_enabled() const { return data_ != nullptr; }
  // Adds a field, or replaces the value of one with the same key.
  void record(Field field);

  class [[nodiscard]] Entered {
   public:
    Entered(Entered&& other) noexcept;
    Entered& operator=(Entered&&) = delete;
    ~Entered();

   private:
    friend class Span;
    explicit Entered(std::shared_ptr<SpanData> data);
    std::shared_ptr<SpanData> data_;
    const SpanData* previous_ = nullptr;
  };
  // Makes this span the current one on the calling thread until the returned
  // guard ends (nested entering restores the previous span).
  Entered enter() const;

 private:
  std::shared_ptr<SpanData> data_;
};

// "12.3µs", "1.05ms", "2.00s": the time form of "time.busy" and "time.idle".
std::string timing_text(std::chrono::nanoseconds d);

}  // namespace korvan::obs

#define KORVAN_LOG_AT(level, target, message, ...)                                   \
  do {                                                                               \
    if (::korvan::obs::enabled(level, target))                                       \
      ::korvan::obs::log(level, target, message __VA_OPT__(, ) __VA_ARGS__);         \
  } while (0)
#define KORVAN_TRACE(target, message, ...) KORVAN_LOG_AT(::korvan::obs::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVAN_DEBUG(target, message, ...) KORVAN_LOG_AT(::korvan::obs::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVAN_INFO(target, message, ...) KORVAN_LOG_AT(::korvan::obs::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVAN_WARN(target, message, ...) KORVAN_LOG_AT(::korvan::obs::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KORVAN_ERROR(target, message, ...) KORVAN_LOG_AT(::korvan::obs::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
