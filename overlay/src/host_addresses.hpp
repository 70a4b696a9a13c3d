#pragma once
// What of the overlay range the host's network still uses: addresses assigned
// to interfaces and /32 routes (a replica's host route). Read in process from
// getifaddrs and /proc/net/route; used to tell whether a deployment's
// address holdings still stand for something on the host.

#include <boost/asio/ip/address_v4.hpp>

#include <set>
#include <string>
#include <vector>

namespace korvan::overlay {

struct HostInterfaceAddress {
  std::string interface;
  boost::asio::ip::address_v4 address;
};

// Every IPv4 address assigned to an interface of this network namespace.
std::vector<HostInterfaceAddress> interface_addresses();

// The destinations of the main table's /32 routes.
std::set<boost::asio::ip::address_v4> host_routes();

// True when any of `addresses` is assigned to an interface or has a /32 route.
bool any_in_use(const std::vector<boost::asio::ip::address_v4>& addresses);

}  // namespace korvan::overlay
