#include "proxy/src/connection_budget_internal.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdint>

namespace korvan::proxy {

namespace {

std::size_t budget_from_limit() {
  rlimit rl{};
  std::uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) soft = rl.rlim_cur;
  if (rl.rlim_cur == RLIM_INFINITY) soft = 1u << 20;
  const std::uint64_t reserve = std::clamp<std::uint64_t>(soft / 4, 16, 1024);
  return static_cast<std::size_t>(std::max<std::uint64_t>((soft - std::min(soft, reserve)) / 2, 8));
}

}  // namespace

core::ConnectionBudget& connection_budget() {
  // Never destroyed: a server's loop threads may still let go of their
  // connections and loops while the process exits, after static objects
  // have been destroyed.
  static core::ConnectionBudget* const budget = new core::ConnectionBudget(budget_from_limit());
  return *budget;
}

}  // namespace korvan::proxy
