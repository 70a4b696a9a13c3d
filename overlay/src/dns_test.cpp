#include "overlay/src/dns.hpp"

#include <gtest/gtest.h>

namespace korvan::overlay {
namespace {

using boost::asio::ip::make_address_v4;

std::shared_ptr<DnsServer> zone(std::string origin = "shop.local.") {
  auto dns = DnsServer::create(core::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 15353), origin);
  EXPECT_TRUE(dns.has_value());
  return *dns;
}

TEST(DnsServer, RelativeNamesLandUnderTheZone) {
  auto dns = zone();
  core::block_on([](DnsServer* dns) -> core::Task<void> {
    EXPECT_TRUE((co_await dns->add_record("web.service.local", make_address_v4("10.200.0.1"))).has_value());
    EXPECT_TRUE((co_await dns->add_record("web.service.local", make_address_v4("10.200.0.2"))).has_value());
    EXPECT_TRUE((co_await dns->add_record("web.service.local", make_address_v4("10.200.0.2"))).has_value());
    EXPECT_TRUE((co_await dns->add_record("2.web.service.local", make_address_v4("10.200.0.2"))).has_value());
    // The same names, absolute and in another letter case.
    EXPECT_EQ((co_await dns->lookup("WEB.service.local.shop.local.")).size(), 2u);
    EXPECT_EQ((co_await dns->lookup("2.web.service.local")).size(), 1u);
    EXPECT_TRUE((co_await dns->lookup("web.service.local.")).empty()) << "outside the zone";

    EXPECT_TRUE((co_await dns->remove_address("web.service.local", make_address_v4("10.200.0.1"))).has_value());
    auto left = co_await dns->lookup("web.service.local");
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE((co_await dns->remove_record("2.web.service.local")).has_value());
    EXPECT_TRUE((co_await dns->lookup("2.web.service.local")).empty());
    EXPECT_TRUE((co_await dns->remove_record("never.added")).has_value()) << "removing nothing is no error";
  }(dns.get()));
}

TEST(DnsServer, InvalidNamesAreRefused) {
  auto dns = zone();
  struct Case {
    std::string name;
  };
  const std::vector<Case> cases = {
      {"bad name.service.local"}, {"a..b"}, {std::string(64, 'x') + ".local"}, {"web.other.zone."},
      {"semi;colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core::block_on(dns->add_record(c.name, make_address_v4("10.0.0.1")));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().has(DnsErrc::InvalidDomainName));
    EXPECT_EQ(r.error().message(), "Invalid domain name: " + c.name);
  }
  EXPECT_FALSE(DnsServer::create(core::SocketAddr(), "bad zone.").has_value());
}

}  // namespace
}  // namespace korvan::overlay
