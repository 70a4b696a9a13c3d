#include "observability/otlp/src/batch_processor.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace korvan::obs::otlp {
namespace {

using namespace std::chrono_literals;

// An exporter in memory: records batch sizes, fails on request and can block
// an export until cancelled, like a collector that never answers.
class FakeExporter final : public SpanExporter {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::size_t> batches;
    bool fail = false;
    bool block = false;
    bool cancelled = false;
    int blocked = 0;
  };
  explicit FakeExporter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  core::Status export_spans(const SpanBatch& batch) override {
    std::unique_lock lock(state_->mu);
    if (state_->block) {
      ++state_->blocked;
      state_->cv.notify_all();
      state_->cv.wait(lock, [&] { return state_->cancelled; });
    }
    if (state_->cancelled) return core::Error::make("cancelled");
    if (state_->fail) return core::Error::make("collector said no");
    state_->batches.push_back(batch.size());
    state_->cv.notify_all();
    return core::ok();
  }
  void cancel() override {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
    state_->cv.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

struct Fixture {
  std::shared_ptr<FakeExporter::State> state = std::make_shared<FakeExporter::State>();
  std::unique_ptr<BatchSpanProcessor> processor;

  explicit Fixture(BatchOptions options) {
    processor = BatchSpanProcessor::start(std::make_unique<FakeExporter>(state), options);
  }
  void add(int n) {
    for (int i = 0; i < n; ++i) processor->on_end(std::make_unique<SpanRecord>());
  }
  bool wait(std::function<bool()> done) {
    std::unique_lock lock(state->mu);
    return state->cv.wait_for(lock, 5s, done);
  }
};

TEST(BatchSpanProcessor, FullBatchesGoAtOnceAndTheRestOnFlush) {
  Fixture f({.max_queue_size = 100, .scheduled_delay = 1h, .max_export_batch_size = 4});
  f.add(9);
  // The timer is an hour away: only the size trigger can have sent these.
  ASSERT_TRUE(f.wait([&] { return f.state->batches.size() == 2; }));
  ASSERT_TRUE(f.processor->force_flush(5s));
  std::lock_guard lock(f.state->mu);
  EXPECT_EQ(f.state->batches, (std::vector<std::size_t>{4, 4, 1}));
  EXPECT_EQ(f.processor->stats().exported, 9u);
}

TEST(BatchSpanProcessor, TheScheduledDelaySendsAPartialBatch) {
  Fixture f({.max_queue_size = 100, .scheduled_delay = 20ms, .max_export_batch_size = 50});
  f.add(3);
  ASSERT_TRUE(f.wait([&] { return f.state->batches.size() == 1; }));
  std::lock_guard lock(f.state->mu);
  EXPECT_EQ(f.state->batches[0], 3u);
}

TEST(BatchSpanProcessor, FailedExportsAreCountedAndReported) {
  Fixture f({.max_queue_size = 10, .scheduled_delay = 1h, .max_export_batch_size = 10});
  f.state->fail = true;
  f.add(3);
  auto flushed = f.processor->force_flush(5s);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().flat(), "Failed to export spans: collector said no");
  f.add(2);
  auto shut = f.processor->shutdown(5s);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().flat(), "Failed to export spans: collector said no");
  EXPECT_EQ(f.processor->stats().failed, 5u);
  EXPECT_EQ(f.processor->stats().exported, 0u);
}

TEST(BatchSpanProcessor, AZeroQueueDropsEverythingAndAShutProcessorRefusesSpans) {
  Fixture zero({.max_queue_size = 0, .scheduled_delay = 1h, .max_export_batch_size = 512});
  zero.add(5);
  EXPECT_EQ(zero.processor->stats().dropped, 5u);

  Fixture f({.max_queue_size = 10, .scheduled_delay = 1h, .max_export_batch_size = 10});
  f.add(2);
  ASSERT_TRUE(f.processor->shutdown(5s));
  EXPECT_EQ(f.processor->stats().exported, 2u);
  f.add(1);
  EXPECT_EQ(f.processor->stats().dropped, 1u);
  EXPECT_FALSE(f.processor->force_flush(1s));
  auto again = f.processor->shutdown(1s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the span processor is already shut down");
}

TEST(BatchSpanProcessor, ShutdownPastItsDeadlineCancelsTheExportAndNamesTheLoss) {
  Fixture f({.max_queue_size = 10, .scheduled_delay = 0ms, .max_export_batch_size = 1});
  f.state->block = true;
  f.add(1);
  ASSERT_TRUE(f.wait([&] { return f.state->blocked == 1; }));
  f.add(2);  // queued behind the export that never returns
  auto shut = f.processor->shutdown(100ms);
  ASSERT_FALSE(shut);
  EXPECT_EQ(shut.error().message(),
            "timed out after 100ms waiting for queued spans to be exported; 3 spans were not "
            "exported");
  EXPECT_EQ(f.processor->stats().failed, 3u);
}

}  // namespace
}  // namespace korvan::obs::otlp
