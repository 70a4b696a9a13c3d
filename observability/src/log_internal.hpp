#pragma once
// Library-private: what the logging front end (log.cpp), the formats
// (format.cpp) and the subscriber (subscriber.cpp) share.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "observability/src/log.hpp"

namespace korvan::obs {

// A field that owns its key (span fields outlive the call that made them).
struct OwnedField {
  std::string key;
  std::string value;
  bool raw = false;
};

struct SpanData : std::enable_shared_from_this<SpanData> {
  Level level;
  std::string target;
  std::string name;
  const char* file = "";
  unsigned line = 0;
  std::shared_ptr<SpanData> parent;

  // Fields can be recorded from any thread while another formats an event.
  mutable std::mutex mu;
  std::vector<OwnedField> fields;

  // Busy time accounting: entered_ counts nested enters across threads.
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point busy_since;
  std::chrono::nanoseconds busy{0};
  int entered = 0;

  std::vector<OwnedField> snapshot() const {
    std::lock_guard lock(mu);
    return fields;
  }
};

// One event as the formats see it. `span` is the innermost span the event sits
// in (null when none); its parents follow through SpanData::parent.
struct EventRecord {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::string_view file;
  unsigned line = 0;
  std::chrono::system_clock::time_point time;
  const SpanData* span = nullptr;
};

// The process-wide destination of events, installed once (subscriber.cpp).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void event(const EventRecord& record) = 0;
};

// Installs `sink` for the rest of the process. A second installation ends the
// process with a message: there is one subscriber per process.
void install_sink(std::unique_ptr<Sink> sink);

// The path of a source file relative to the repository root, as events show it.
std::string_view relative_source_path(std::string_view file);

}  // namespace korvan::obs
