#pragma once
// Test support: records every log event and span close of the process while
// a LogCapture lives, whatever the program's filter, so that a test can check
// messages, their fields and the spans they sit in. One capture at a time;
// events from every thread are recorded.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observability/src/log.hpp"

namespace korvan::obs::testing {

struct CapturedSpan {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string> field(std::string_view key) const;
};

struct CapturedEvent {
  Level level = Level::Info;
  std::string target;
  std::string message;  // "close" for a span's end
  std::vector<std::pair<std::string, std::string>> fields;
  // The spans the event sits in, outermost first. For a "close" event the
  // last one is the span that ended.
  std::vector<CapturedSpan> spans;
  std::optional<std::string> field(std::string_view key) const;
  // Span names joined with "/", outermost first ("pull_image/pull_image_with_policy").
  std::string span_path() const;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Messages of the events (span closes left out) whose target starts with
  // `target_prefix`, as "LEVEL message".
  std::vector<std::string> messages(std::string_view target_prefix = "") const;
  // The spans that ended, in the order they ended, as span paths.
  std::vector<std::string> closed_spans(std::string_view target_prefix = "") const;

  class Recorder;

 private:
  std::unique_ptr<Recorder> recorder_;
  void* previous_ = nullptr;
};

}  // namespace korvan::obs::testing
