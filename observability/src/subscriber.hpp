#pragma once
// The log subscriber: the filter, the console output in one of three formats
// and the optional log file. Built from a LoggingConfig and the environment;
// init_logging (setup.hpp) installs it for the process. Library-private.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/error.hpp"
#include "observability/src/config.hpp"
#include "observability/src/filter.hpp"
#include "observability/src/format.hpp"
#include "observability/src/log_internal.hpp"
#include "observability/src/rolling_file.hpp"

namespace korvan::obs {

// The environment variable whose directives replace the configured filter.
inline constexpr std::string_view kLogFilterEnv = "KORVAN_LOG";

// What the subscriber reads from the environment, read once at set-up.
struct LoggingEnvironment {
  std::optional<std::string> log_filter;  // KORVAN_LOG
  std::optional<std::string> no_color;    // NO_COLOR
  static LoggingEnvironment from_process();
};

// Receives one finished console line (or, for Pretty, one multi-line block).
using ConsoleWriter = std::function<void(std::string_view)>;
// Writes to standard error, one write per event so lines never interleave.
// Standard output belongs to what commands print, so it stays usable in
// pipes and files whatever the log level.
ConsoleWriter stderr_writer();

class Subscriber : public Sink {
 public:
  Subscriber(Filter filter, LogFormat format, FormatOptions console_options, ConsoleWriter console,
             std::shared_ptr<RollingFileWriter> file);

  // Sink
  bool enabled(Level level, std::string_view target) const override;
  void event(const EventRecord& record) override;

  const Filter& filter() const { return filter_; }

 private:
  Filter filter_;
  LogFormat format_;
  FormatOptions console_options_;
  FormatOptions file_options_;
  ConsoleWriter console_;
  std::shared_ptr<RollingFileWriter> file_;
};

struct BuiltLogging {
  std::unique_ptr<Subscriber> subscriber;
  std::shared_ptr<RollingFileWriter> file;  // the log guard; null without a file
  // One line per directive of the configured filter that did not parse.
  std::vector<std::string> warnings;
};

// Chooses the filter (KORVAN_LOG when it is valid UTF-8 and every directive
// parses; else the configured filter, parsed leniently; else the level's
// name), decides colour (off only when NO_COLOR is non-empty) and starts the
// log file writer when a file is configured.
core::Result<BuiltLogging> build_logging(const LoggingConfig& config, const LoggingEnvironment& env,
                                         ConsoleWriter console);

// Test hook: makes `sink` the process's sink and returns the previous one.
Sink* replace_sink_for_test(Sink* sink);

}  // namespace korvan::obs
