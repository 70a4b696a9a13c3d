#pragma once
// Log filter: comma-separated directives "target=level" plus an optional bare
// default level, e.g. "runtime=info,korvan_agent=warn,warn".
//
// A directive matches every target that begins with its target text; the
// longest matching directive decides, the bare level applies to the rest, and
// without a bare level the rest is off. Levels are trace, debug, info, warn,
// error and off (any case), or 0 (off) to 5 (trace). A directive that is only a
// target name enables every level for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"
#include "observability/src/log.hpp"

namespace korvan::obs {

class Filter {
 public:
  // Every directive must parse; the first bad one is the error.
  static core::Result<Filter> parse_strict(std::string_view text);
  // Bad directives are skipped, each adding one line to `warnings`.
  static Filter parse_lenient(std::string_view text, std::vector<std::string>* warnings);
  // Only events at `level` or more severe, for every target.
  static Filter at_level(Level level);

  // No allocation: this runs before every event.
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through; nothing when all is off.
  std::optional<Level> max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;
    std::optional<Level> level;  // nothing: off
  };
  static core::Result<void> add(Filter& f, std::string_view directive);
  void finish();

  std::vector<Directive> directives_;  // longest target first
  bool has_default_ = false;
  std::optional<Level> default_;
  std::optional<Level> max_level_;
};

}  // namespace korvan::obs
