#pragma once
// Links, addresses and routes through rtnetlink, in this process: the
// changes `ip` would make, without a child process for each. Every call acts
// on the network namespace of the calling thread; `in_netns_of` runs work in
// another process's namespace. Calls block for the kernel's answer only.
//
// Failures read "Failed to {what}: {reason}", the reason being the kernel's
// (strerror of the errno it answered with).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "core/src/error.hpp"

namespace korvan::overlay::netlink {

using boost::asio::ip::address_v4;

// A new link of kind `kind` ("wireguard", ...). The error code of a refusal
// is the kernel's errno (EOPNOTSUPP when the kind is unknown to it).
core::Status add_link(const std::string& name, const std::string& kind);
// A veth pair: `name` here, `peer` made directly inside the network
// namespace of process `peer_pid`, so it never meets this namespace's links.
core::Status add_veth_pair(const std::string& name, const std::string& peer, pid_t peer_pid);
core::Status set_link_up(const std::string& name);
// Deletes the link (a veth takes its peer along).
core::Status delete_link(const std::string& name);
// Puts `address/prefix` on the link; an address already there is no error.
core::Status replace_address(const std::string& link, address_v4 address, std::uint8_t prefix);
// The route to `destination/prefix` out of the link, without a gateway
// (0.0.0.0/0 is the default route), replacing any route to that destination.
core::Status replace_route(address_v4 destination, std::uint8_t prefix, const std::string& link);

// Runs `work` on a thread of its own that has entered the network namespace
// of process `pid`; returns what `work` returned.
core::Status in_netns_of(pid_t pid, const std::function<core::Status()>& work);

}  // namespace korvan::overlay::netlink
