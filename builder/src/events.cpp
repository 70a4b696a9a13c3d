#include "builder/src/events.hpp"

namespace korvan::builder {

BuildEventSender::BuildEventSender(std::shared_ptr<detail::EventQueue> q) : q_(std::move(q)) {
  std::lock_guard lock(q_->mu);
  ++q_->senders;
}

BuildEventSender::BuildEventSender(const BuildEventSender& o) : q_(o.q_) {
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  ++q_->senders;
}

BuildEventSender& BuildEventSender::operator=(const BuildEventSender& o) {
  if (this == &o) return *this;
  BuildEventSender copy(o);
  release();
  q_ = std::move(copy.q_);
  return *this;
}

BuildEventSender& BuildEventSender::operator=(BuildEventSender&& o) noexcept {
  if (this == &o) return *this;
  release();
  q_ = std::move(o.q_);
  return *this;
}

BuildEventSender::~BuildEventSender() { release(); }

void BuildEventSender::release() {
  if (!q_) return;
  {
    std::lock_guard lock(q_->mu);
    --q_->senders;
  }
  q_->cv.notify_all();
  q_.reset();
}

bool BuildEventSender::send(BuildEvent event) const {
  if (!q_) return false;
  {
    std::lock_guard lock(q_->mu);
    if (q_->receiver_gone) return false;
    q_->events.push_back(std::move(event));
  }
  q_->cv.notify_one();
  return true;
}

BuildEventReceiver::~BuildEventReceiver() {
  if (!q_) return;
  std::lock_guard lock(q_->mu);
  q_->receiver_gone = true;
  q_->events.clear();
}

std::optional<BuildEvent> BuildEventReceiver::recv() {
  std::unique_lock lock(q_->mu);
  q_->cv.wait(lock, [&] { return !q_->events.empty() || q_->senders == 0; });
  if (q_->events.empty()) return std::nullopt;
  BuildEvent e = std::move(q_->events.front());
  q_->events.pop_front();
  return e;
}

std::optional<BuildEvent> BuildEventReceiver::try_recv() {
  std::lock_guard lock(q_->mu);
  if (q_->events.empty()) return std::nullopt;
  BuildEvent e = std::move(q_->events.front());
  q_->events.pop_front();
  return e;
}

bool BuildEventReceiver::is_closed() {
  std::lock_guard lock(q_->mu);
  return q_->senders == 0;
}

std::pair<BuildEventSender, BuildEventReceiver> build_event_channel() {
  auto q = std::make_shared<detail::EventQueue>();
  BuildEventSender tx(q);
  return {std::move(tx), BuildEventReceiver(std::move(q))};
}

}  // namespace korvan::builder
