#include "observability/src/rolling_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>

#include "core/src/background_threads.hpp"

namespace korvan::obs {

std::string log_file_name(std::string_view prefix, LogRotation rotation,
                          std::chrono::system_clock::time_point now) {
  if (rotation == LogRotation::Never) return std::string(prefix);
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string name = fmt::format("{}.{:04}-{:02}-{:02}", prefix, tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday);
  if (rotation == LogRotation::Hourly) name += fmt::format("-{:02}", tm.tm_hour);
  return name;
}

struct RollingFileWriter::State {
  LogFileConfig config;
  Clock clock;
  std::size_t capacity = kQueueCapacity;

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable wake;      // writer: work or stop
  std::condition_variable progress;  // flush and stop waiters
  std::deque<std::string> queue;
  bool stopping = false;
  bool finished = false;
  std::uint64_t queued_total = 0;
  std::uint64_t done_total = 0;
  std::uint64_t dropped = 0;

  // Only the writer thread touches these once it runs.
  std::FILE* file = nullptr;
  std::string current_name;
  bool open_failure_reported = false;

  ~State() {
    if (file) std::fclose(file);
  }

  core::Status open_for(std::chrono::system_clock::time_point now) {
    std::string name = log_file_name(config.file_name_prefix, config.rotation, now);
    if (file && name == current_name) return core::ok();
    auto path = std::filesystem::path(config.directory) / name;
    // The directory may have been removed since start: make it again.
    std::error_code ec;
    std::filesystem::create_directories(config.directory, ec);
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) return core::Error::from_errno(errno, "Failed to open log file " + path.string());
    if (file) std::fclose(file);
    file = f;
    current_name = std::move(name);
    return core::ok();
  }

  void run() {
    std::unique_lock lock(mu);
    while (true) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) break;  // stopping and drained
      std::deque<std::string> batch;
      batch.swap(queue);
      lock.unlock();
      std::uint64_t lost = 0;
      for (const auto& line : batch) {
        // The file is chosen when the line is written: the first write after
        // a day or hour boundary opens the next file.
        if (auto st = open_for(clock()); !st) {
          if (!open_failure_reported) {
            std::fprintf(stderr, "korvan: %s; log lines are dropped\n", st.error().flat().c_str());
            open_failure_reported = true;
          }
          ++lost;
          continue;
        }
        open_failure_reported = false;
        std::fwrite(line.data(), 1, line.size(), file);
      }
      if (file) std::fflush(file);
      lock.lock();
      dropped += lost;
      done_total += batch.size();
      progress.notify_all();
    }
    finished = true;
    progress.notify_all();
  }
};

RollingFileWriter::RollingFileWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}

core::Result<std::shared_ptr<RollingFileWriter>> RollingFileWriter::start(LogFileConfig config,
                                                                          Clock clock,
                                                                          std::size_t capacity) {
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  state->clock = std::move(clock);
  state->capacity = capacity;
  std::error_code ec;
  std::filesystem::create_directories(state->config.directory, ec);
  if (ec)
    return core::Error::make(ec.message(), ec)
        .with_context("Failed to create log directory " + state->config.directory);
  KORVAN_TRY(state->open_for(state->clock()));
  std::shared_ptr<RollingFileWriter> w(new RollingFileWriter(state));
  w->thread_ = std::thread([state] { state->run(); });
  return w;
}

RollingFileWriter::~RollingFileWriter() { stop(std::chrono::seconds(1)); }

bool RollingFileWriter::push(std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->queue.size() >= state_->capacity) {
      ++state_->dropped;
      return false;
    }
    state_->queue.push_back(std::move(line));
    ++state_->queued_total;
  }
  state_->wake.notify_one();
  return true;
}

void RollingFileWriter::flush() {
  std::unique_lock lock(state_->mu);
  std::uint64_t target = state_->queued_total;
  state_->progress.wait(lock, [&] { return state_->done_total >= target || state_->finished; });
}

void RollingFileWriter::stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
  bool done = state_->progress.wait_for(lock, wait, [&] { return state_->finished; });
  lock.unlock();
  if (!thread_.joinable()) return;
  if (done) {
    thread_.join();
    return;
  }
  // The writer holds its own reference to the state and ends by itself,
  // once what it is writing is out: a background thread joins it, so the
  // process still does before it exits.
  auto writer = std::make_shared<std::thread>(std::move(thread_));
  if (!core::start_background_thread([writer] { writer->join(); })) writer->join();
}

std::uint64_t RollingFileWriter::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

}  // namespace korvan::obs
