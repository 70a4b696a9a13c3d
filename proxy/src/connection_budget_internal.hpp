#pragma once
// The process-wide budget of proxied connections, shared by every listener.
// Library-private (see server_internal.hpp).

#include <cstddef>

#include "core/src/connection_budget.hpp"

namespace korvan::proxy {

// Each proxied connection holds two descriptors (client and backend); a
// reserve stays for everything else the process does (containers, health
// checks, DNS, the API), so that a saturated proxy cannot starve them. At the
// budget, the connection that has waited longest for a request head is shed.
// The budget is half of RLIMIT_NOFILE's soft limit after the reserve.
core::ConnectionBudget& connection_budget();

}  // namespace korvan::proxy
