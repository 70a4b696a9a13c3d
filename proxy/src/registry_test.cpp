#include <gtest/gtest.h>

#include "proxy/src/lb.hpp"
#include "proxy/src/routing.hpp"
#include "proxy/src/service.hpp"
#include "proxy/src/stream/registry.hpp"

namespace korvan::proxy {
namespace {

core::SocketAddr addr(const char* ip, std::uint16_t port) {
  return core::SocketAddr(boost::asio::ip::make_address(ip), port);
}

TEST(ServiceRegistry, EntriesByHostAndByHostAndPathShareBackendUpdates) {
  ServiceRegistry reg;
  reg.add_route("api.shop", std::nullopt, ServiceEntry{"api", {}, "main.api.service", false});
  reg.add_route("api.shop", "/v1", ServiceEntry{"api", {}, "v1.api.service", false});
  reg.add_route("db.shop", std::nullopt, ServiceEntry{"db", {}, "sql.db.service", false});
  reg.update_backends("api", {addr("10.0.0.1", 80)});
  EXPECT_EQ(reg.find("api.shop")->backends.size(), 1u);
  EXPECT_EQ(reg.find("api.shop", "/v1")->backends.size(), 1u);
  EXPECT_TRUE(reg.find("db.shop")->backends.empty());
  // A later entry under the same key replaces the earlier one.
  reg.add_route("api.shop", std::nullopt, ServiceEntry{"api", {}, "web.api.service", true});
  EXPECT_TRUE(reg.find("api.shop")->backends.empty());
  EXPECT_TRUE(reg.find("api.shop")->tls);
  EXPECT_EQ(reg.size(), 3u);
}

TEST(StreamRegistry, PortsPerProtocolAndUnknownPorts) {
  StreamRegistry reg;
  reg.register_tcp(5432, StreamService{"db"});
  reg.register_tcp(5432, StreamService{"db2"});
  reg.register_udp(5432, StreamService{"dns"});
  EXPECT_EQ(reg.find_tcp(5432)->service, "db2");
  EXPECT_EQ(reg.find_udp(5432)->service, "dns");
  reg.update_tcp_backends(5432, {addr("10.0.0.1", 5432)});
  reg.update_udp_backends(9999, {addr("10.0.0.1", 9999)});
  EXPECT_EQ(reg.find_tcp(5432)->backends.size(), 1u);
  EXPECT_TRUE(reg.find_udp(5432)->backends.empty());
  EXPECT_FALSE(reg.find_udp(9999).has_value());
}

TEST(LoadBalancer, BackendsAreUniqueByAddressAndKeepTheirHealth) {
  core::block_on([]() -> core::Task<void> {
    ProxyRouter router;
    EXPECT_EQ(co_await router.find_service("web", 80), nullptr);
    auto lb = co_await router.get_service("web", 80);
    auto again = co_await router.get_service("web", 80);
    EXPECT_EQ(lb, again);
    co_await lb->add_backend(Backend::make(addr("10.0.0.1", 80)));
    co_await lb->set_health(addr("10.0.0.1", 80), false);
    co_await lb->add_backend(Backend::make(addr("10.0.0.1", 80)));
    co_await lb->add_backend(Backend::make(addr("10.0.0.2", 80)));
    auto list = co_await lb->backends();
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].health, BackendHealth::Unhealthy) << "a repeated add leaves the backend as it was";
    EXPECT_FALSE(list[0].is_eligible());
    EXPECT_TRUE(list[1].is_eligible());
    EXPECT_TRUE(co_await lb->remove_backend(addr("10.0.0.1", 80)));
    EXPECT_FALSE(co_await lb->remove_backend(addr("10.0.0.1", 80)));
    EXPECT_EQ((co_await lb->backends()).size(), 1u);
  }());
}

}  // namespace
}  // namespace korvan::proxy
