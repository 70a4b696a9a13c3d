#include "core/src/connection_budget.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace korvan::core {

void ConnectionBudget::add_loop(const IdleListPtr& list) {
  std::lock_guard lock(mu_);
  lists_.push_back(list);
}

void ConnectionBudget::remove_loop(const IdleListPtr& list) {
  std::lock_guard lock(mu_);
  std::erase(lists_, list);
}

bool ConnectionBudget::shed_one() {
  // Posted under the lock: a registered list's loop is still running.
  std::lock_guard lock(mu_);
  const IdleListPtr* victim = nullptr;
  IdleList::Clock::rep best = IdleList::kNone;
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

}  // namespace korvan::core
