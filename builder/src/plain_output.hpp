#pragma once
// Plain build progress for pipes, files and CI logs: one text line per event,
// no memory between events. Stage headers, instruction lines and the result
// always; the build tool's output lines, "[cached]" marks and stage ends only
// when verbose. ANSI colours only when `color` is set.

#include <cstdio>
#include <string>
#include <vector>

#include "builder/src/events.hpp"

namespace korvan::builder {

struct PlainLine {
  bool to_stderr = false;
  std::string text;  // with its line feed
  bool operator==(const PlainLine&) const = default;
};

class PlainBuildOutput {
 public:
  PlainBuildOutput(bool verbose, bool color, std::FILE* out = stdout, std::FILE* err = stderr)
      : verbose_(verbose), color_(color), out_(out), err_(err) {}

  // The lines one event gives, in the order they are written.
  std::vector<PlainLine> lines_for(const BuildEvent& event) const;
  // Writes them, one write per line; a failed write is ignored (nothing can
  // be reported to the build from here).
  void handle_event(const BuildEvent& event) const;

 private:
  bool verbose_;
  bool color_;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace korvan::builder
