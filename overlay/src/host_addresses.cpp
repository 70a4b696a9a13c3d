#include "overlay/src/host_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

namespace korvan::overlay {

using boost::asio::ip::address_v4;

std::vector<HostInterfaceAddress> interface_addresses() {
  std::vector<HostInterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    out.push_back(HostInterfaceAddress{it->ifa_name, address_v4(ntohl(in->sin_addr.s_addr))});
  }
  ::freeifaddrs(list);
  return out;
}

std::set<address_v4> host_routes() {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the
  // addresses are hex in network byte order as the host reads them.
  std::set<address_v4> out;
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    try {
      const auto d = static_cast<std::uint32_t>(std::stoul(dest, nullptr, 16));
      const auto m = static_cast<std::uint32_t>(std::stoul(mask, nullptr, 16));
      if (m == 0xffffffffu) out.insert(address_v4(ntohl(d)));
    } catch (const std::exception&) {
    }
  }
  return out;
}

bool any_in_use(const std::vector<address_v4>& addresses) {
  if (addresses.empty()) return false;
  const auto routes = host_routes();
  const auto assigned = interface_addresses();
  for (const auto& a : addresses) {
    if (routes.contains(a)) return true;
    for (const auto& i : assigned)
      if (i.address == a) return true;
  }
  return false;
}

}  // namespace korvan::overlay
