#include "observability/src/log.hpp"

#include <cstdio>
#include <mutex>

namespace korvan::obs {

// Placeholder sink until the configurable logging set-up lands: warn and above
// to standard error.
bool enabled(Level level, std::string_view) { return level >= Level::Warn; }

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields, std::source_location) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::fprintf(stderr, "%s %.*s: %.*s", names[static_cast<int>(level)], (int)target.size(),
               target.data(), (int)message.size(), message.data());
  for (const auto& f : fields)
    std::fprintf(stderr, " %.*s=%s", (int)f.key.size(), f.key.data(), f.value.c_str());
  std::fputc('\n', stderr);
}

}  // namespace korvan::obs
