#include "proxy/src/connection_budget_internal.hpp"

#include <sys/resource.h>

#include <boost/asio/post.hpp>

#include <algorithm>

namespace korvan::proxy {

ConnectionTable& ConnectionTable::instance() {
  // Never destroyed: a server's loop threads may still let go of their
  // connections and loops while the process exits, after static objects
  // have been destroyed.
  static ConnectionTable* const table = new ConnectionTable(budget_from_limit());
  return *table;
}

std::size_t ConnectionTable::budget_from_limit() {
  rlimit rl{};
  std::uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) soft = rl.rlim_cur;
  if (rl.rlim_cur == RLIM_INFINITY) soft = 1u << 20;
  const std::uint64_t reserve = std::clamp<std::uint64_t>(soft / 4, 16, 1024);
  return static_cast<std::size_t>(std::max<std::uint64_t>((soft - std::min(soft, reserve)) / 2, 8));
}

void ConnectionTable::add_loop(const ParkedListPtr& list) {
  std::lock_guard lock(mu_);
  lists_.push_back(list);
}

void ConnectionTable::remove_loop(const ParkedListPtr& list) {
  std::lock_guard lock(mu_);
  std::erase(lists_, list);
}

bool ConnectionTable::shed_one() {
  // Posted under the lock: a registered list's loop is still running.
  std::lock_guard lock(mu_);
  const ParkedListPtr* victim = nullptr;
  Clock::rep best = ParkedList::kNone;
  for (const auto& list : lists_) {
    const auto oldest = list->oldest();
    if (oldest < best) {
      best = oldest;
      victim = &list;
    }
  }
  if (!victim) return false;
  pending_sheds_.fetch_add(1);
  boost::asio::post((*victim)->executor(), [this, list = *victim] {
    list->close_oldest();
    pending_sheds_.fetch_sub(1);
  });
  return true;
}

}  // namespace korvan::proxy
