#include "overlay/src/netlink.hpp"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "core/src/process.hpp"

namespace korvan::overlay::netlink {

namespace {

core::Error failure(const std::string& what, int err) {
  return core::Error::make("Failed to " + what + ": " + std::strerror(err), std::error_code(err, std::generic_category()));
}

// One request and the kernel's acknowledgement of it.
class Request {
 public:
  explicit Request(std::uint16_t type, std::uint16_t flags) : buf_(MNL_SOCKET_BUFFER_SIZE) {
    nlh_ = mnl_nlmsg_put_header(buf_.data());
    nlh_->nlmsg_type = type;
    nlh_->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  }
  nlmsghdr* header() { return nlh_; }
  template <class T>
  T* extra_header() {
    return static_cast<T*>(mnl_nlmsg_put_extra_header(nlh_, sizeof(T)));
  }

  // Sends the request on a socket of its own and waits for the answer.
  core::Status send(const std::string& what) {
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!nl) return failure(what, errno);
    struct Closer {
      mnl_socket* s;
      ~Closer() { mnl_socket_close(s); }
    } closer{nl};
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return failure(what, errno);
    const unsigned portid = mnl_socket_get_portid(nl);
    nlh_->nlmsg_seq = 1;
    if (mnl_socket_sendto(nl, nlh_, nlh_->nlmsg_len) < 0) return failure(what, errno);
    std::vector<char> answer(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(nl, answer.data(), answer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return failure(what, errno);
      }
      // The acknowledgement ends the exchange (MNL_CB_STOP); a refusal sets
      // errno and gives -1.
      const int r = mnl_cb_run(answer.data(), static_cast<std::size_t>(n), 1, portid, nullptr, nullptr);
      if (r < 0) return failure(what, errno);
      if (r == MNL_CB_STOP) return core::ok();
    }
  }

 private:
  std::vector<char> buf_;
  nlmsghdr* nlh_;
};

core::Result<unsigned> index_of(const std::string& link, const std::string& what) {
  const unsigned index = ::if_nametoindex(link.c_str());
  if (index == 0) return failure(what, errno == 0 ? ENODEV : errno);
  return index;
}

std::uint32_t network_order(address_v4 a) { return htonl(a.to_uint()); }

}  // namespace

core::Status add_link(const std::string& name, const std::string& kind) {
  Request req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  auto* ifm = req.extra_header<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(req.header(), IFLA_IFNAME, name.c_str());
  nlattr* info = mnl_attr_nest_start(req.header(), IFLA_LINKINFO);
  mnl_attr_put_strz(req.header(), IFLA_INFO_KIND, kind.c_str());
  mnl_attr_nest_end(req.header(), info);
  return req.send("add " + kind + " link " + name);
}

core::Status add_veth_pair(const std::string& name, const std::string& peer, pid_t peer_pid) {
  Request req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  nlmsghdr* nlh = req.header();
  auto* ifm = req.extra_header<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
  nlattr* info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
  mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "veth");
  nlattr* data = mnl_attr_nest_start(nlh, IFLA_INFO_DATA);
  nlattr* peer_attr = mnl_attr_nest_start(nlh, VETH_INFO_PEER);
  // The peer's description is a link message of its own: its header, then
  // its attributes.
  auto* peer_ifm = static_cast<ifinfomsg*>(mnl_nlmsg_get_payload_tail(nlh));
  std::memset(peer_ifm, 0, sizeof(ifinfomsg));
  peer_ifm->ifi_family = AF_UNSPEC;
  nlh->nlmsg_len += MNL_ALIGN(sizeof(ifinfomsg));
  mnl_attr_put_strz(nlh, IFLA_IFNAME, peer.c_str());
  mnl_attr_put_u32(nlh, IFLA_NET_NS_PID, static_cast<std::uint32_t>(peer_pid));
  mnl_attr_nest_end(nlh, peer_attr);
  mnl_attr_nest_end(nlh, data);
  mnl_attr_nest_end(nlh, info);
  return req.send("add veth pair " + name + " (peer " + peer + " in the network namespace of process " +
                  std::to_string(peer_pid) + ")");
}

core::Status set_link_up(const std::string& name) {
  const std::string what = "bring up " + name;
  auto index = index_of(name, what);
  if (!index) return std::move(index).error();
  Request req(RTM_NEWLINK, 0);
  auto* ifm = req.extra_header<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = static_cast<int>(*index);
  ifm->ifi_flags = IFF_UP;
  ifm->ifi_change = IFF_UP;
  return req.send(what);
}

core::Status delete_link(const std::string& name) {
  const std::string what = "delete " + name;
  auto index = index_of(name, what);
  if (!index) return std::move(index).error();
  Request req(RTM_DELLINK, 0);
  auto* ifm = req.extra_header<ifinfomsg>();
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = static_cast<int>(*index);
  return req.send(what);
}

core::Status replace_address(const std::string& link, address_v4 address, std::uint8_t prefix) {
  const std::string what = "assign " + address.to_string() + "/" + std::to_string(prefix) + " to " + link;
  if (prefix > 32) return failure(what, EINVAL);
  auto index = index_of(link, what);
  if (!index) return std::move(index).error();
  Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = req.extra_header<ifaddrmsg>();
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = prefix;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = *index;
  mnl_attr_put_u32(req.header(), IFA_LOCAL, network_order(address));
  mnl_attr_put_u32(req.header(), IFA_ADDRESS, network_order(address));
  return req.send(what);
}

core::Status replace_route(address_v4 destination, std::uint8_t prefix, const std::string& link) {
  const std::string what = "route " + destination.to_string() + "/" + std::to_string(prefix) + " via " + link;
  if (prefix > 32) return failure(what, EINVAL);
  auto index = index_of(link, what);
  if (!index) return std::move(index).error();
  Request req(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE);
  auto* rtm = req.extra_header<rtmsg>();
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = prefix;
  rtm->rtm_table = RT_TABLE_MAIN;
  rtm->rtm_protocol = RTPROT_BOOT;
  // No gateway: the destination is on the link itself.
  rtm->rtm_scope = RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  if (prefix > 0) mnl_attr_put_u32(req.header(), RTA_DST, network_order(destination));
  mnl_attr_put_u32(req.header(), RTA_OIF, *index);
  return req.send(what);
}

core::Status in_netns_of(pid_t pid, const std::function<core::Status()>& work) {
  core::Status result = core::ok();
  // A thread of its own: entering a network namespace changes only the
  // calling thread, and this one ends with the work.
  std::thread worker([&] {
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    core::UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid()) {
      result = failure("open the network namespace of process " + std::to_string(pid), errno);
      return;
    }
    if (::setns(ns.get(), CLONE_NEWNET) != 0) {
      result = failure("enter the network namespace of process " + std::to_string(pid), errno);
      return;
    }
    result = work();
  });
  worker.join();
  return result;
}

}  // namespace korvan::overlay::netlink
