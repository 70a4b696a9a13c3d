#pragma once
// The agent's overlay network manager, as the replica start uses it: putting a
// container process on its service's overlay and handing out its address.
//
// The commands that set up an overlay share one manager, behind an
// asynchronous read-write lock, with the service manager. The replica start
// holds the read guard from the attachment to the end of the replica's DNS
// registrations.
//
// A manager without service overlays (the state this class starts in) has
// nothing to attach to: every attachment fails with "No overlay for service".
// The WireGuard-backed manager overrides `attach_service_container`.

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/src/async.hpp"
#include "core/src/async_semaphore.hpp"
#include "core/src/error.hpp"

namespace korvan::agent {

class OverlayManager {
 public:
  explicit OverlayManager(std::string deployment_name) : deployment_name_(std::move(deployment_name)) {}
  virtual ~OverlayManager() = default;

  const std::string& deployment_name() const { return deployment_name_; }

  // Attaches the process `pid` to the overlay of `service` and returns its
  // address there. A service without overlay fails with the agent's Network
  // error "No overlay for service: {service}".
  virtual core::Task<core::Result<boost::asio::ip::address_v4>> attach_service_container(
      std::uint32_t pid, std::string service);

 private:
  std::string deployment_name_;
};

// The shared, lock-guarded handle the commands and the service manager hold.
using SharedOverlayManager = std::shared_ptr<core::AsyncRwLock<std::unique_ptr<OverlayManager>>>;

inline SharedOverlayManager share_overlay_manager(std::unique_ptr<OverlayManager> manager) {
  return std::make_shared<core::AsyncRwLock<std::unique_ptr<OverlayManager>>>(std::move(manager));
}

}  // namespace korvan::agent
