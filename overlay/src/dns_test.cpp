#include "overlay/src/dns.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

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
    std::string message;
  };
  const std::string label64(64, 'x');
  const std::string long_name = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                                std::string(60, 'd');
  const std::vector<Case> cases = {
      {"bad name.service.local",
       "Invalid domain name: bad name.service.local: character ' ' not allowed in a label"},
      {"a..b", "Invalid domain name: a..b: empty label"},
      {label64 + ".local", "Invalid domain name: " + label64 + ".local: label of 64 bytes, longer than 63"},
      {"tab\there", "Invalid domain name: tab\there: control character 0x09 not allowed in a label"},
      {"back\\slash", "Invalid domain name: back\\slash: character '\\' not allowed in a label"},
      {"b\xc3\xbc\xc3\x9f.\xe2\x80\x8f", "Invalid domain name: b\xc3\xbc\xc3\x9f.\xe2\x80\x8f: non-ASCII character in label"},
      // Fits alone, not under the zone.
      {long_name, "Invalid domain name: Failed to append zone: name of 256 bytes, longer than 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = core::block_on(dns->add_record(c.name, make_address_v4("10.0.0.1")));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().has(DnsErrc::InvalidDomainName));
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto bad_zone = DnsServer::create(core::SocketAddr(), "bad zone.");
  ASSERT_FALSE(bad_zone.has_value());
  EXPECT_EQ(bad_zone.error().message(), "Invalid domain name: bad zone.: character ' ' not allowed in a label");
  auto long_zone = DnsServer::create(core::SocketAddr(), label64 + ".local.");
  ASSERT_FALSE(long_zone.has_value());
  EXPECT_EQ(long_zone.error().message(),
            "Invalid domain name: " + label64 + ".local.: label of 64 bytes, longer than 63");
}

TEST(DnsServer, UnicodeNamesAreReadAsIdna) {
  auto dns = zone();
  core::block_on([](DnsServer* dns) -> core::Task<void> {
    EXPECT_TRUE((co_await dns->add_record("bücher", make_address_v4("10.200.0.7"))).has_value());
    EXPECT_EQ((co_await dns->lookup("xn--bcher-kva")).size(), 1u);
    EXPECT_EQ((co_await dns->lookup("BÜCHER")).size(), 1u);
  }(dns.get()));
}

// What IDNA refuses is read as plain ASCII text; an absolute name is kept
// as it is, inside the zone or not.
TEST(DnsServer, NamesIdnaRefusesAndAbsoluteNamesAreStored) {
  auto dns = zone();
  struct Case {
    std::string name;
    std::string stored_as;  // looked up absolute
  };
  const std::vector<Case> cases = {
      {"_http._tcp.web", "_http._tcp.web.shop.local."},
      {"semi;colon", "semi;colon.shop.local."},
      {"a--b.-lead.trail-", "a--b.-lead.trail-.shop.local."},
      {"*.wild", "*.wild.shop.local."},
      {"web.service.local.", "web.service.local."},
      {"WEB.Other.Zone.", "web.other.zone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto added = core::block_on(dns->add_record(c.name, make_address_v4("10.200.0.8")));
    ASSERT_TRUE(added.has_value()) << added.error().message();
    EXPECT_EQ(core::block_on(dns->lookup(c.stored_as)).size(), 1u);
  }
  // The relative and the absolute form are two names.
  EXPECT_TRUE(core::block_on(dns->lookup("web.service.local")).empty());
}

// libidn2 is loaded by the first name that is not plain ASCII, not before:
// a zone and its ASCII names leave it unloaded.
TEST(DnsServer, OnlyAUnicodeNameLoadsLibidn2) {
  auto is_loaded = [] {
    void* handle = ::dlopen("libidn2.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
  };
  // Run alone (as the test runner does), nothing has loaded it yet.
  const bool before = is_loaded();
  auto dns = zone();
  core::block_on([](DnsServer* dns) -> core::Task<void> {
    EXPECT_TRUE((co_await dns->add_record("plain.service", make_address_v4("10.200.0.9"))).has_value());
  }(dns.get()));
  EXPECT_EQ(is_loaded(), before);
  core::block_on([](DnsServer* dns) -> core::Task<void> {
    EXPECT_TRUE((co_await dns->add_record("straße", make_address_v4("10.200.0.10"))).has_value());
  }(dns.get()));
  EXPECT_TRUE(is_loaded());
}

}  // namespace
}  // namespace korvan::overlay
