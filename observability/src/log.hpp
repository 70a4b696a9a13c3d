#pragma once
// Structured logging: events with a level, a target (the component, e.g.
// "korvan_agent"), a message and named fields. Cheap to include; the sinks,
// filters and formats live in the .cpp files of this library.
//
//   KORVAN_INFO("korvan_agent", "Scaling service", {{"service", name}, {"to", to}});
//
// Field values are texts; use core::Secret for anything secret (it prints ***).

#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korvan::obs {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view key;
  std::string value;
  Field(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v) {}
  template <class N, class = std::enable_if_t<std::is_arithmetic_v<N>>>
  Field(std::string_view k, N n) : key(k), value(std::is_same_v<N, bool> ? (n ? "true" : "false")
                                                                        : std::to_string(n)) {}
};

// True when an event of `level` for `target` would be written anywhere.
bool enabled(Level level, std::string_view target);

// Writes one event (after the filter check).
void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields = {},
         std::source_location where = std::source_location::current());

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
