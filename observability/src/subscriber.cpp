#include "observability/src/subscriber.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/src/utf8.hpp"
#include "observability/src/error.hpp"

namespace korvan::obs {

namespace {


std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

LoggingEnvironment LoggingEnvironment::from_process() {
  return {env_value(std::string(kLogFilterEnv).c_str()), env_value("NO_COLOR")};
}

ConsoleWriter stderr_writer() {
  return [](std::string_view text) {
    // stdio locks the stream per call: one fwrite keeps an event in one piece
    // even while other threads write their own lines.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

Subscriber::Subscriber(Filter filter, LogFormat format, FormatOptions console_options,
                       ConsoleWriter console, std::shared_ptr<RollingFileWriter> file)
    : filter_(std::move(filter)),
      format_(format),
      console_options_(console_options),
      console_(std::move(console)),
      file_(std::move(file)) {
  if (format_ == LogFormat::Json) console_options_.ansi = false;
  file_options_ = console_options_;
  file_options_.ansi = false;
}

bool Subscriber::enabled(Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void Subscriber::event(const EventRecord& record) {
  console_(format_event(format_, record, console_options_));
  if (file_) file_->push(format_event(LogFormat::Json, record, file_options_));
}

core::Result<BuiltLogging> build_logging(const LoggingConfig& config, const LoggingEnvironment& env,
                                         ConsoleWriter console) {
  BuiltLogging out;
  std::optional<Filter> filter;
  if (env.log_filter && !env.log_filter->empty() && core::is_valid_utf8(*env.log_filter)) {
    // The variable wins only as a whole: one bad directive and it is ignored.
    if (auto f = Filter::parse_strict(*env.log_filter)) filter = std::move(*f);
  }
  if (!filter) {
    std::string text = config.filter ? *config.filter : std::string(level_filter_name(config.level));
    filter = Filter::parse_lenient(text, &out.warnings);
  }

  FormatOptions options;
  options.display_target = config.display_target;
  options.display_location = config.display_location;
  options.ansi = !(env.no_color && !env.no_color->empty() && core::is_valid_utf8(*env.no_color));

  if (config.file) {
    auto writer = RollingFileWriter::start(*config.file);
    if (!writer) return observability_io_error(std::move(writer).error());
    out.file = std::move(*writer);
  }
  out.subscriber = std::make_unique<Subscriber>(std::move(*filter), config.format, options,
                                                std::move(console), out.file);
  return out;
}

}  // namespace korvan::obs
