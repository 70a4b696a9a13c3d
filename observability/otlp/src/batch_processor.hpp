#pragma once
// The batch span processor: finished spans wait in a bounded queue and one
// worker thread of the processor's own sends them to the exporter in batches.
//
// - Producers (`on_end`) never wait for the network: they take the queue's
//   mutex for a push and leave. A span that finds the queue full, or the
//   processor shutting down, is dropped and counted.
// - The worker exports a batch as soon as `max_export_batch_size` spans are
//   queued, and otherwise once the oldest queued span has waited
//   `scheduled_delay`; then everything queued goes out, in batches. With an
//   empty queue the worker sleeps until a span arrives (no idle wake-ups).
// - A failed export is counted and reported to the observer; its spans are
//   not retried, the next batch goes on.
// - `shutdown` refuses new spans, exports what is queued and stops the worker,
//   waiting at most the given time; past it the export in flight is cancelled,
//   the rest of the queue is abandoned and the worker is joined.
//
// Every public operation may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/src/error.hpp"
#include "observability/otlp/src/exporter.hpp"

namespace korvan::obs::otlp {

struct BatchOptions {
  // Spans the queue holds at most; zero drops every span.
  std::size_t max_queue_size = 2048;
  std::chrono::milliseconds scheduled_delay{5000};
  // Spans per export call at most; clamped to 1..max_queue_size, since a batch
  // larger than the queue could never fill.
  std::size_t max_export_batch_size = 512;
};

struct BatchStats {
  std::uint64_t exported = 0;  // spans the collector accepted
  std::uint64_t dropped = 0;   // refused: queue full or processor shut down
  std::uint64_t failed = 0;    // lost in a failed export or abandoned at shutdown
};

// Called on the worker thread after every export with its outcome and the
// number of spans in the batch. Must not call back into the processor.
using ExportObserver = std::function<void(const core::Status& outcome, std::size_t spans)>;

class BatchSpanProcessor {
 public:
  static std::unique_ptr<BatchSpanProcessor> start(SpanExporterPtr exporter, BatchOptions options,
                                                   ExportObserver observer = {});
  // Without a prior shutdown: cancels the exporter and stops at once, dropping
  // what is queued.
  ~BatchSpanProcessor();
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void on_end(std::unique_ptr<SpanRecord> span);

  // Exports everything queued now and waits for it, at most `timeout`. Fails
  // when an export of that pass failed, on time-out, and after shutdown.
  core::Status force_flush(std::chrono::milliseconds timeout);
  // See the header comment. Fails when an export of the final pass failed, on
  // time-out (naming the spans that were not exported) and when called twice.
  core::Status shutdown(std::chrono::milliseconds timeout);

  BatchStats stats() const;

 private:
  BatchSpanProcessor(SpanExporterPtr exporter, BatchOptions options, ExportObserver observer);
  void run();

  using Clock = std::chrono::steady_clock;
  struct Queued {
    Clock::time_point at;
    std::unique_ptr<SpanRecord> span;
  };

  const SpanExporterPtr exporter_;
  const std::size_t max_queue_size_;
  const std::size_t batch_size_;
  const std::chrono::milliseconds delay_;
  const ExportObserver observer_;

  // Guards everything below; never held across an export.
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // worker waits: spans, flush, stop
  std::condition_variable done_cv_;  // callers wait: flush passes, worker end
  std::deque<Queued> queue_;
  bool stopping_ = false;  // no new spans; drain and end
  bool abandon_ = false;   // drop what is left and end now
  bool stopped_ = false;   // the worker has left its loop
  bool shut_down_ = false;
  std::uint64_t flush_requested_ = 0;
  std::uint64_t flush_done_ = 0;
  std::optional<core::Error> flush_error_;  // of the pass that completed flush_done_
  std::optional<core::Error> final_error_;  // of the pass that drained at shutdown
  BatchStats stats_;

  std::thread worker_;  // last: starts once everything above exists
};

}  // namespace korvan::obs::otlp
