#pragma once
// OTLP trace export. This build has no exporter: with export switched off (as
// the program ships) init_tracing only logs that it is disabled; switched on it
// fails with TracingInit, so a configuration that asks for export never
// silently runs without it.

#include <memory>

#include "core/src/error.hpp"
#include "observability/src/config.hpp"

namespace korvan::obs {

// The process-wide tracer provider; opaque.
class TracerProvider;

// Null when export is off.
core::Result<std::shared_ptr<TracerProvider>> init_tracing(const TracingConfig& config);
// Flushes and stops the provider; nothing when it is null.
void shutdown_tracing(std::shared_ptr<TracerProvider> provider);

}  // namespace korvan::obs
