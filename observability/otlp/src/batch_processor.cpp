#include "observability/otlp/src/batch_processor.hpp"

#include <algorithm>

#include "core/src/duration.hpp"

namespace korvan::obs::otlp {

std::unique_ptr<BatchSpanProcessor> BatchSpanProcessor::start(SpanExporterPtr exporter,
                                                              BatchOptions options,
                                                              ExportObserver observer) {
  return std::unique_ptr<BatchSpanProcessor>(
      new BatchSpanProcessor(std::move(exporter), options, std::move(observer)));
}

BatchSpanProcessor::BatchSpanProcessor(SpanExporterPtr exporter, BatchOptions options,
                                       ExportObserver observer)
    : exporter_(std::move(exporter)),
      max_queue_size_(options.max_queue_size),
      batch_size_(std::clamp<std::size_t>(options.max_export_batch_size, 1,
                                          std::max<std::size_t>(options.max_queue_size, 1))),
      // Bounded so that "oldest span's time + delay" cannot overflow the clock.
      delay_(std::clamp(options.scheduled_delay, std::chrono::milliseconds(0),
                        std::chrono::milliseconds(std::chrono::hours(24 * 366)))),
      observer_(std::move(observer)),
      worker_([this] { run(); }) {}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    abandon_ = true;
  }
  work_cv_.notify_all();
  exporter_->cancel();
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::on_end(std::unique_ptr<SpanRecord> span) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= max_queue_size_) {
      ++stats_.dropped;
      return;
    }
    queue_.push_back({Clock::now(), std::move(span)});
    // The worker sleeps without a deadline on an empty queue (the first span
    // starts its timer) and with one otherwise (a full batch cuts it short).
    wake = queue_.size() == 1 || queue_.size() == batch_size_;
  }
  // The span (and whatever it owns) is freed by the worker, never here under
  // the lock; notifying after unlocking spares the worker a futile wake-up.
  if (wake) work_cv_.notify_one();
}

void BatchSpanProcessor::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (abandon_) break;
    const bool flushing = flush_requested_ > flush_done_;
    const std::uint64_t flush_target = flush_requested_;
    const bool due = !queue_.empty() && Clock::now() >= queue_.front().at + delay_;
    // On the timer, a flush or the stop everything queued now goes out; on
    // size alone only whole batches, the rest waits for its timer.
    std::size_t budget = (stopping_ || flushing || due)
                             ? queue_.size()
                             : queue_.size() - queue_.size() % batch_size_;
    if (budget == 0 && !flushing && !stopping_) {
      if (queue_.empty()) {
        work_cv_.wait(lock, [&] {
          return abandon_ || stopping_ || flush_requested_ > flush_done_ || !queue_.empty();
        });
      } else {
        work_cv_.wait_until(lock, queue_.front().at + delay_, [&] {
          return abandon_ || stopping_ || flush_requested_ > flush_done_ ||
                 queue_.size() >= batch_size_;
        });
      }
      continue;
    }

    std::optional<core::Error> pass_error;
    while (budget > 0 && !abandon_) {
      const std::size_t n = std::min(batch_size_, budget);
      budget -= n;
      SpanBatch batch;
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue_.front().span));
        queue_.pop_front();
      }
      lock.unlock();
      core::Status outcome = exporter_->export_spans(batch);
      if (observer_) observer_(outcome, n);
      batch.clear();
      lock.lock();
      if (outcome) {
        stats_.exported += n;
      } else {
        stats_.failed += n;
        pass_error = std::move(outcome).error();
      }
    }
    if (abandon_) break;
    if (flushing) {
      flush_done_ = flush_target;
      flush_error_ = pass_error;
      done_cv_.notify_all();
    }
    if (stopping_) {
      // Also an export that was already in flight when the stop came counts:
      // its spans are lost just the same.
      if (pass_error) final_error_ = std::move(pass_error);
      // No span joins the queue once stopping_ is set.
      if (queue_.empty()) break;
    }
  }
  stats_.failed += queue_.size();
  queue_.clear();
  stopped_ = true;
  done_cv_.notify_all();
}

core::Status BatchSpanProcessor::force_flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (stopping_) return core::Error::make("the span processor is shut down");
  const std::uint64_t ticket = ++flush_requested_;
  work_cv_.notify_all();
  if (!done_cv_.wait_for(lock, timeout, [&] { return flush_done_ >= ticket || stopped_; }))
    return core::Error::make("timed out after " +
                             core::debug_duration(core::Duration::from_chrono(timeout)) +
                             " flushing queued spans");
  if (flush_done_ < ticket) return core::Error::make("the span processor is shut down");
  if (flush_error_) return core::Error(*flush_error_).with_context("Failed to export spans");
  return core::ok();
}

core::Status BatchSpanProcessor::shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (shut_down_) return core::Error::make("the span processor is already shut down");
  shut_down_ = true;
  stopping_ = true;
  const std::uint64_t failed_before = stats_.failed;
  work_cv_.notify_all();
  const bool finished = done_cv_.wait_for(lock, timeout, [&] { return stopped_; });
  if (!finished) abandon_ = true;
  lock.unlock();
  if (!finished) {
    // The worker is stuck in an export (a collector that does not answer):
    // abort it so that the join below is prompt.
    exporter_->cancel();
    work_cv_.notify_all();
  }
  worker_.join();
  lock.lock();
  if (!finished)
    return core::Error::make("timed out after " +
                             core::debug_duration(core::Duration::from_chrono(timeout)) +
                             " waiting for queued spans to be exported; " +
                             std::to_string(stats_.failed - failed_before) +
                             " spans were not exported");
  if (final_error_) return core::Error(*final_error_).with_context("Failed to export spans");
  return core::ok();
}

BatchStats BatchSpanProcessor::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

}  // namespace korvan::obs::otlp
