#include "builder/src/dockerfile/warnings.hpp"

#include "observability/src/log.hpp"

namespace korvan::builder {

void dockerfile_warning(std::string_view target, std::string_view message, std::size_t line) {
  if (line == 0) {
    KORVAN_WARN(target, message);
  } else {
    KORVAN_WARN(target, message, {{"line", line}});
  }
}

}  // namespace korvan::builder
