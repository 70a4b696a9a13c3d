#pragma once
// The observability settings the entry point fills in at start-up: logging,
// metrics and trace export. Plain values, owned by the caller, only read.

#include <cstdint>
#include <optional>
#include <string>

#include "observability/src/log.hpp"

namespace korvan::obs {

using LogLevel = Level;

// Console format: multi-line text for terminals, one JSON object per line
// otherwise, or one text line per event.
enum class LogFormat { Pretty, Json, Text };

enum class LogRotation { Daily, Hourly, Never };

struct LogFileConfig {
  std::string directory;
  std::string file_name_prefix;
  LogRotation rotation = LogRotation::Daily;
};

struct LoggingConfig {
  LogLevel level = LogLevel::Warn;
  // Filter directives; absent: the level alone decides.
  std::optional<std::string> filter;
  LogFormat format = LogFormat::Pretty;
  bool display_location = true;
  bool display_target = true;
  std::optional<LogFileConfig> file;
};

struct MetricsConfig {
  bool enabled = true;
  std::string path = "/metrics";
};

struct TracingConfig {
  bool enabled = false;
  std::optional<std::string> endpoint;  // collector URL
  std::string service_name = "korvan";
  double sampling_ratio = 1.0;
  std::uint64_t max_queue_size = 2048;
  std::uint64_t scheduled_delay_ms = 5000;
  std::uint64_t max_export_batch_size = 512;
};

struct ObservabilityConfig {
  LoggingConfig logging;
  MetricsConfig metrics;
  TracingConfig tracing;
};

// "trace", "debug", "info", "warn", "error": the filter text of a level.
std::string_view level_filter_name(LogLevel level);

}  // namespace korvan::obs
