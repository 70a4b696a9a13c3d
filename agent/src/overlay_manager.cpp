#include "agent/src/overlay_manager.hpp"

#include "agent/src/error.hpp"

namespace korvan::agent {

core::Task<core::Result<boost::asio::ip::address_v4>> OverlayManager::attach_service_container(
    std::uint32_t, std::string service) {
  co_return agent_error::network("No overlay for service: " + service);
}

}  // namespace korvan::agent
