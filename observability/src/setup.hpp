#pragma once
// Observability set-up, once per process, after the command line is parsed and
// before the asynchronous runtime exists: logging, then metrics, then trace
// export. The returned guards keep the log-file writer and the tracer provider
// alive; releasing them flushes and stops both.

#include <memory>
#include <optional>

#include "core/src/error.hpp"
#include "observability/src/config.hpp"

namespace korvan::obs {

class RollingFileWriter;
class TracerProvider;

class ObservabilityGuards {
 public:
  ObservabilityGuards() = default;
  ObservabilityGuards(ObservabilityGuards&&) noexcept = default;
  ObservabilityGuards& operator=(ObservabilityGuards&& other) noexcept;
  ~ObservabilityGuards();

  // Stops the log-file writer (waiting about a second for queued lines), then
  // shuts trace export down. Idempotent; the destructor calls it.
  void release();

  bool has_log_guard() const { return log_guard_ != nullptr; }
  bool has_tracer_provider() const { return tracer_provider_ != nullptr; }

 private:
  friend core::Result<ObservabilityGuards> init_observability(const ObservabilityConfig&);
  std::shared_ptr<RollingFileWriter> log_guard_;
  std::shared_ptr<TracerProvider> tracer_provider_;
};

// Installs the process-wide log subscriber (console and optional file) and
// returns the log guard (null without a log file). A second call ends the
// process: there is one subscriber per process.
core::Result<std::shared_ptr<RollingFileWriter>> init_logging(const LoggingConfig& config);

// The whole set-up; its first failing step ends it with that step's error
// (the subscriber stays installed, the log guard is released). Logs INFO
// "Observability initialized" at the end.
core::Result<ObservabilityGuards> init_observability(const ObservabilityConfig& config);

}  // namespace korvan::obs
