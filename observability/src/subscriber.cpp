#include "observability/src/subscriber.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/src/utf8.hpp"
#include "observability/src/console_hold.hpp"
#include "observability/src/error.hpp"

namespace korvan::obs {

namespace {

// The active console hold, if any.
std::mutex g_hold_mu;
std::shared_ptr<ConsoleHold::Shared> g_hold;

std::string held_text(const EventRecord& record) {
  std::string out(record.message);
  if (record.fields.empty()) return out;
  out += " (";
  bool first = true;
  for (const auto& f : record.fields) {
    if (!first) out += ", ";
    first = false;
    out += std::string(f.key) + "=" + f.value;
  }
  out += ")";
  return out;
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
  std::string line = format_event(format_, record, console_options_);
  bool held = false;
  {
    std::lock_guard lock(g_hold_mu);
    if (g_hold) {
      held = true;
      if (record.level >= Level::Warn) {
        std::lock_guard inner(g_hold->mu);
        g_hold->fresh.push_back(HeldEvent{record.level, held_text(record), line});
        if (g_hold->kept.size() < ConsoleHold::kKeptLimit)
          g_hold->kept.push_back(std::move(line));
        else
          ++g_hold->dropped;
      }
    }
  }
  if (!held) console_(line);
  if (file_) file_->push(format_event(LogFormat::Json, record, file_options_));
}

ConsoleHold::ConsoleHold() : shared_(std::make_shared<Shared>()) {
  std::lock_guard lock(g_hold_mu);
  if (g_hold) return;
  g_hold = shared_;
  active_ = true;
}

ConsoleHold::~ConsoleHold() {
  if (!active_ || released_) return;
  std::lock_guard lock(g_hold_mu);
  if (g_hold == shared_) g_hold.reset();
}

std::vector<HeldEvent> ConsoleHold::take_new() {
  std::lock_guard lock(shared_->mu);
  std::vector<HeldEvent> out;
  out.swap(shared_->fresh);
  return out;
}

void ConsoleHold::release(const std::function<void(std::string_view)>& write) {
  if (released_) return;
  released_ = true;
  if (active_) {
    std::lock_guard lock(g_hold_mu);
    if (g_hold == shared_) g_hold.reset();
  }
  const auto out = write ? write : stderr_writer();
  std::lock_guard lock(shared_->mu);
  for (const auto& line : shared_->kept) out(line);
  if (shared_->dropped > 0)
    out("(" + std::to_string(shared_->dropped) + " more warnings and errors are not shown here)\n");
  shared_->kept.clear();
  shared_->dropped = 0;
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
