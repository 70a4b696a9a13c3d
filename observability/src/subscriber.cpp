#include "observability/src/subscriber.hpp"

#include <cstdio>
#include <cstdlib>

#include "observability/src/error.hpp"

namespace korvan::obs {

namespace {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

LoggingEnvironment LoggingEnvironment::from_process() {
  return {env_value(std::string(kLogFilterEnv).c_str()), env_value("NO_COLOR")};
}

ConsoleWriter stdout_writer() {
  return [](std::string_view text) {
    // stdio locks the stream per call: one fwrite keeps an event in one piece
    // even while commands print their own output.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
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
  if (env.log_filter && !env.log_filter->empty() && valid_utf8(*env.log_filter)) {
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
  options.ansi = !(env.no_color && !env.no_color->empty() && valid_utf8(*env.no_color));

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
