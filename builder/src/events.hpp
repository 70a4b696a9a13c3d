#pragma once
// Build progress: the events one build reports, and the channel that carries
// them to exactly one consumer (the terminal view or the plain printer).
//
// The channel is unbounded and first-in-first-out. Sending never blocks and
// never fails: an event sent after the receiver is gone is dropped. The
// channel closes when the last sender is destroyed; the receiver then gets
// every event still queued before it learns of the close.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace korvan::builder {

namespace event {
struct StageStarted {
  std::size_t index = 0;
  std::optional<std::string> name;
  std::string base_image;
  bool operator==(const StageStarted&) const = default;
};
struct InstructionStarted {
  std::size_t stage = 0;
  std::size_t index = 0;
  std::string instruction;
  bool operator==(const InstructionStarted&) const = default;
};
struct Output {
  std::string line;
  bool is_stderr = false;
  bool operator==(const Output&) const = default;
};
struct InstructionComplete {
  std::size_t stage = 0;
  std::size_t index = 0;
  bool cached = false;
  bool operator==(const InstructionComplete&) const = default;
};
struct StageComplete {
  std::size_t index = 0;
  bool operator==(const StageComplete&) const = default;
};
struct BuildComplete {
  std::string image;
  bool operator==(const BuildComplete&) const = default;
};
struct BuildFailed {
  std::string error;
  bool operator==(const BuildFailed&) const = default;
};
}  // namespace event

using BuildEvent = std::variant<event::StageStarted, event::InstructionStarted, event::Output,
                                event::InstructionComplete, event::StageComplete, event::BuildComplete,
                                event::BuildFailed>;

namespace detail {
struct EventQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<BuildEvent> events;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end. Copyable; the channel closes when the last copy dies.
class BuildEventSender {
 public:
  BuildEventSender(const BuildEventSender& o);
  BuildEventSender& operator=(const BuildEventSender& o);
  BuildEventSender(BuildEventSender&& o) noexcept = default;
  BuildEventSender& operator=(BuildEventSender&& o) noexcept;
  ~BuildEventSender();

  // Queues the event and says so; once the receiver is gone the event is
  // dropped (nothing queues up for no one) and the answer is false. Never
  // blocks.
  bool send(BuildEvent event) const;

 private:
  friend std::pair<BuildEventSender, class BuildEventReceiver> build_event_channel();
  explicit BuildEventSender(std::shared_ptr<detail::EventQueue> q);
  void release();
  std::shared_ptr<detail::EventQueue> q_;
};

class BuildEventReceiver {
 public:
  BuildEventReceiver(BuildEventReceiver&&) noexcept = default;
  BuildEventReceiver& operator=(BuildEventReceiver&&) noexcept = default;
  ~BuildEventReceiver();

  // Blocks until an event arrives; nothing once the channel is closed and empty.
  std::optional<BuildEvent> recv();
  // The next event if one is queued, without blocking.
  std::optional<BuildEvent> try_recv();
  // True when every sender is gone (events may still be queued).
  bool is_closed();

 private:
  friend std::pair<BuildEventSender, BuildEventReceiver> build_event_channel();
  explicit BuildEventReceiver(std::shared_ptr<detail::EventQueue> q) : q_(std::move(q)) {}
  std::shared_ptr<detail::EventQueue> q_;
};

std::pair<BuildEventSender, BuildEventReceiver> build_event_channel();

}  // namespace korvan::builder
