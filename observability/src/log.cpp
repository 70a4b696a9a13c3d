#include "observability/src/log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "observability/src/log_internal.hpp"
#include "observability/src/subscriber.hpp"

namespace korvan::obs {

namespace {

// Set once by install_sink and never released: events may arrive from any
// thread until the process ends.
std::atomic<Sink*> g_sink{nullptr};

// The span entered on this thread, if any. Entered guards keep it alive.
thread_local const SpanData* t_current = nullptr;

// Before a subscriber exists: warnings and errors to standard error, one line
// each, so that early failures are not lost.
void fallback_log(const EventRecord& r) {
  std::string line = fmt::format("{} {}: {}", level_label(r.level), r.target, r.message);
  for (const auto& f : r.fields) line += fmt::format(" {}={}", f.key, f.value);
  line += '\n';
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view level_label(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string detail::float_text(double value) { return fmt::format("{}", value); }

void install_sink(std::unique_ptr<Sink> sink) {
  Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink.get())) {
    std::fputs("korvan: a log subscriber is already installed for this process\n", stderr);
    std::abort();
  }
  (void)sink.release();
}

std::string_view relative_source_path(std::string_view file) {
  // This file sits at <root>/observability/src/log.cpp; every source path the
  // compiler gives us starts with the same root.
  static const std::string_view root = [] {
    std::string_view self = __FILE__;
    constexpr std::string_view tail = "observability/src/log.cpp";
    if (self.size() >= tail.size() && self.substr(self.size() - tail.size()) == tail)
      return self.substr(0, self.size() - tail.size());
    return std::string_view{};
  }();
  if (!root.empty() && file.substr(0, root.size()) == root) return file.substr(root.size());
  // A compiler cache may hand the compiler paths relative to the build
  // directory ("../core/src/x.cpp"); the leading steps say nothing to a reader.
  while (file.substr(0, 3) == "../" || file.substr(0, 2) == "./") file.remove_prefix(file[0] == '.' && file[1] == '/' ? 2 : 3);
  return file;
}

bool enabled(Level level, std::string_view target) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink) return sink->enabled(level, target);
  return level >= Level::Warn;
}

void log(Level level, std::string_view target, std::string_view message,
         std::initializer_list<Field> fields, std::source_location where) {
  EventRecord r;
  r.level = level;
  r.target = target;
  r.message = message;
  r.fields = std::span<const Field>(fields.begin(), fields.size());
  r.file = relative_source_path(where.file_name());
  r.line = where.line();
  r.time = std::chrono::system_clock::now();
  r.span = t_current;
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (!sink) {
    if (level >= Level::Warn) fallback_log(r);
    return;
  }
  if (sink->enabled(level, target)) sink->event(r);
}

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields, std::source_location where) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (!sink || !sink->enabled(level, target)) return;
  auto d = std::make_shared<SpanData>();
  d->level = level;
  d->target = std::string(target);
  d->name = std::string(name);
  d->file = where.file_name();
  d->line = where.line();
  if (t_current) d->parent = const_cast<SpanData*>(t_current)->shared_from_this();
  for (const auto& f : fields) d->fields.push_back({std::string(f.key), f.value, f.raw});
  d->created = std::chrono::steady_clock::now();
  data_ = std::move(d);
}

Span::~Span() {
  if (!data_) return;
  auto now = std::chrono::steady_clock::now();
  std::chrono::nanoseconds busy;
  {
    std::lock_guard lock(data_->mu);
    busy = data_->busy;
    if (data_->entered > 0) busy += now - data_->busy_since;
  }
  auto idle = std::chrono::duration_cast<std::chrono::nanoseconds>(now - data_->created) - busy;
  if (idle.count() < 0) idle = std::chrono::nanoseconds(0);
  Sink* sink = g_sink.load(std::memory_order_acquire);
  if (!sink || !sink->enabled(data_->level, data_->target)) return;
  Field close_fields[] = {Field("time.busy", timing_text(busy)),
                          Field("time.idle", timing_text(idle))};
  EventRecord r;
  r.level = data_->level;
  r.target = data_->target;
  r.message = "close";
  r.fields = close_fields;
  r.file = relative_source_path(data_->file);
  r.line = data_->line;
  r.time = std::chrono::system_clock::now();
  r.span = data_.get();
  sink->event(r);
}

void Span::record(Field field) {
  if (!data_) return;
  std::lock_guard lock(data_->mu);
  for (auto& f : data_->fields) {
    if (f.key == field.key) {
      f.value = std::move(field.value);
      f.raw = field.raw;
      return;
    }
  }
  data_->fields.push_back({std::string(field.key), std::move(field.value), field.raw});
}

Span::Entered Span::enter() const { return Entered(data_); }

Span::Entered::Entered(std::shared_ptr<SpanData> data) : data_(std::move(data)) {
  if (!data_) return;
  previous_ = t_current;
  t_current = data_.get();
  std::lock_guard lock(data_->mu);
  if (data_->entered++ == 0) data_->busy_since = std::chrono::steady_clock::now();
}

Span::Entered::Entered(Entered&& other) noexcept
    : data_(std::move(other.data_)), previous_(other.previous_) {}

Span::Entered::~Entered() {
  if (!data_) return;
  {
    std::lock_guard lock(data_->mu);
    if (--data_->entered == 0) data_->busy += std::chrono::steady_clock::now() - data_->busy_since;
  }
  t_current = previous_;
}

std::string timing_text(std::chrono::nanoseconds d) {
  double t = static_cast<double>(d.count());
  for (const char* unit : {"ns", "\xC2\xB5s", "ms", "s"}) {
    if (t < 10.0) return fmt::format("{:.2f}{}", t, unit);
    if (t < 100.0) return fmt::format("{:.1f}{}", t, unit);
    if (t < 1000.0) return fmt::format("{:.0f}{}", t, unit);
    t /= 1000.0;
  }
  return fmt::format("{:.0f}s", t * 1000.0);
}

}  // namespace korvan::obs

namespace korvan::obs {

Sink* replace_sink_for_test(Sink* sink) { return g_sink.exchange(sink); }

}  // namespace korvan::obs
