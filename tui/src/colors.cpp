#include "tui/src/colors.hpp"

#include <cstdlib>

#include "core/src/utf8.hpp"

namespace korvan::tui {

bool colors_enabled(const std::function<std::optional<std::string>(const char*)>& getenv) {
  auto set = [&](const char* name) -> std::optional<std::string> {
    auto v = getenv(name);
    if (v && !core::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  if (set("NO_COLOR")) return false;
  if (set("FORCE_COLOR")) return true;
  if (set("CI")) return true;
  if (auto term = set("TERM")) return *term != "dumb";
  return false;
}

bool colors_enabled() {
  return colors_enabled([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace korvan::tui
