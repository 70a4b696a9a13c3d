#pragma once
// The optional log file: lines are queued by any thread without blocking and
// written by one writer thread that owns the file. Library-private.
//
// The file name is "<prefix>.<UTC date>" ("app.log.2024-03-09"), with the hour
// appended for hourly rotation ("app.log.2024-03-09-17"), or the prefix alone
// without rotation. The first write after a day or hour boundary switches to
// the next file; older files are kept.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/src/error.hpp"
#include "observability/src/config.hpp"

namespace korvan::obs {

std::string log_file_name(std::string_view prefix, LogRotation rotation,
                          std::chrono::system_clock::time_point now);

class RollingFileWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::size_t kQueueCapacity = 128000;

  // Creates the directory, opens the current file and starts the writer
  // thread. Fails with the I/O error when the directory or file cannot be made.
  static core::Result<std::shared_ptr<RollingFileWriter>> start(
      LogFileConfig config, Clock clock = &std::chrono::system_clock::now,
      std::size_t capacity = kQueueCapacity);
  ~RollingFileWriter();
  RollingFileWriter(const RollingFileWriter&) = delete;
  RollingFileWriter& operator=(const RollingFileWriter&) = delete;

  // Queues one line (a newline is added if missing). Never blocks on the file:
  // when the queue is full or the writer has stopped the line is dropped and
  // false is returned.
  bool push(std::string line);
  // Waits until every line queued before the call has been written (or
  // dropped because the file could not be opened).
  void flush();
  // Tells the writer to write what is queued and end; waits at most `wait`
  // for that, then leaves the thread to finish on its own.
  void stop(std::chrono::milliseconds wait);

  std::uint64_t dropped() const;

 private:
  struct State;
  explicit RollingFileWriter(std::shared_ptr<State> state);

  // Shared with the writer thread, which may outlive this object when stop()
  // gives up waiting for it.
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace korvan::obs
