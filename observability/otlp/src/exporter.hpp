#pragma once
// The seam between the batch span processor and the wire: something that
// sends a batch of finished spans to a collector. The real one speaks OTLP
// over gRPC (grpc_exporter.hpp).

#include <memory>
#include <vector>

#include "core/src/error.hpp"
#include "observability/otlp/src/span_data.hpp"

namespace korvan::obs::otlp {

using SpanBatch = std::vector<std::unique_ptr<SpanRecord>>;

// Contract:
// - `export_spans` blocks the calling thread until the collector has answered,
//   the exporter's own time-out has passed or `cancel` was called; it returns
//   an error for anything but a full acceptance. A failed batch is not
//   retried here: the caller decides what to do with it.
// - `export_spans` is called from one thread at a time (the processor's).
// - `cancel` may come from any thread at any time, also while an export is in
//   flight: it aborts that export promptly and makes every later one fail at
//   once. Idempotent.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual core::Status export_spans(const SpanBatch& batch) = 0;
  virtual void cancel() = 0;
};

using SpanExporterPtr = std::unique_ptr<SpanExporter>;

}  // namespace korvan::obs::otlp
