#include "tunnel/src/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::tunnel {
namespace {

TunnelServiceConfig service(std::string name, std::uint16_t local = 8080, std::uint16_t remote = 0) {
  return TunnelServiceConfig{std::move(name), local, remote, TunnelServiceProtocol::Tcp};
}

TunnelAgentConfig config(std::string url, std::string token = "tok") {
  return TunnelAgentConfig::make(std::move(url), core::Secret(std::move(token)));
}

std::string verdict(const core::Status& status) { return status ? "ok" : status.error().message(); }

TEST(TunnelConfig, Defaults) {
  auto c = config("wss://t.example/tunnel/v1");
  EXPECT_TRUE(c.services.empty());
  EXPECT_EQ(c.reconnect_interval, std::chrono::seconds(5));
  EXPECT_EQ(c.max_reconnect_interval, std::chrono::seconds(60));
  auto two = std::move(c).with_service(service("a")).with_service(service("b"));
  ASSERT_EQ(two.services.size(), 2u);
  EXPECT_EQ(two.services[1].name, "b");
}

TEST(TunnelConfig, ServerUrlAndToken) {
  struct Case {
    std::string url;
    std::string token;
    std::string expected;
  };
  const std::string scheme = "server_url must start with ws:// or wss://";
  const std::string clear = "server_url must use wss:// for non-loopback servers";
  const std::vector<Case> cases = {
      {"", "tok", "server_url cannot be empty"},
      {"", "", "server_url cannot be empty"},
      {"wss://anything at all", "tok", "ok"},
      {"wss://t.example/tunnel/v1", "", "token cannot be empty"},
      {"WSS://t.example", "tok", scheme},
      {"https://t.example", "tok", scheme},
      {"wss:/t.example", "tok", scheme},
      // Plain WebSocket only to this machine.
      {"ws://127.0.0.1:9000/tunnel/v1", "tok", "ok"},
      {"ws://127.8.9.10/", "tok", "ok"},
      {"ws://localhost:1/x", "tok", "ok"},
      {"ws://[::1]:9000/", "tok", "ok"},
      {"ws://t.example/tunnel/v1", "tok", clear},
      {"ws://10.0.0.1:80", "tok", clear},
      {"ws://127.0.0.1.evil.example/", "tok", clear},
      {"ws://localhost.evil.example/", "tok", clear},
      {"ws://127.0.0.1@evil.example/", "tok", clear},
      {"ws://127.0.0.%31/", "tok", clear},
      {"ws://", "tok", clear},
      // The clear-text rule comes before the token check.
      {"ws://t.example", "", clear},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(verdict(config(c.url, c.token).validate()), c.expected);
  }
}

TEST(TunnelConfig, Intervals) {
  auto equal = config("wss://t");
  equal.reconnect_interval = equal.max_reconnect_interval = std::chrono::seconds(5);
  EXPECT_EQ(verdict(equal.validate()), "ok");
  auto inverted = config("wss://t");
  inverted.max_reconnect_interval = std::chrono::seconds(1);
  EXPECT_EQ(verdict(inverted.validate()), "max_reconnect_interval (1s) must be >= reconnect_interval (5s)");
  inverted.max_reconnect_interval = std::chrono::milliseconds(1500);
  EXPECT_EQ(verdict(inverted.validate()), "max_reconnect_interval (1.5s) must be >= reconnect_interval (5s)");
}

TEST(TunnelConfig, ReconnectDelaysDoubleUpToTheCap) {
  using std::chrono::nanoseconds;
  using namespace std::chrono_literals;
  std::vector<nanoseconds> pauses;
  nanoseconds d = 5s;
  for (int i = 0; i < 7; ++i) {
    pauses.push_back(d);
    d = next_reconnect_delay(d, 60s);
  }
  EXPECT_EQ(pauses, (std::vector<nanoseconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  EXPECT_EQ(next_reconnect_delay(5s, 5s), nanoseconds(5s));
  EXPECT_EQ(next_reconnect_delay(nanoseconds::max() / 2 + nanoseconds(1), nanoseconds::max()), nanoseconds::max());
  EXPECT_EQ(next_reconnect_delay(nanoseconds::max(), 60s), nanoseconds(60s));
  EXPECT_EQ(next_reconnect_delay(0s, 60s), nanoseconds(0));
}

TEST(TunnelConfig, Services) {
  struct Case {
    const char* what;
    std::vector<TunnelServiceConfig> services;
    std::string expected;
  };
  std::string two_byte_letters;
  for (int i = 0; i < 100; ++i) two_byte_letters += "\xc3\xa9";  // é
  const std::vector<Case> cases = {
      {"none", {}, "ok"},
      {"plain", {service("web-1_x"), service("db", 5432, 5432)}, "ok"},
      {"255 letters", {service(std::string(255, 'a'))}, "ok"},
      {"256 letters", {service(std::string(256, 'a'))}, "services[0]: name too long: 256 chars, max 255"},
      {"200 bytes of letters", {service(two_byte_letters)}, "ok"},
      {"digits of another script", {service("\xd9\xa3x")}, "ok"},
      {"empty name", {service("ok"), service("")}, "services[1]: name cannot be empty"},
      {"space", {service("a b")}, "services[0]: name must contain only alphanumeric characters, hyphens, and underscores"},
      {"dot", {service("a.b")}, "services[0]: name must contain only alphanumeric characters, hyphens, and underscores"},
      {"invalid UTF-8", {service("a\xff")}, "services[0]: name must contain only alphanumeric characters, hyphens, and underscores"},
      {"port 0", {service("web", 0)}, "services[0]: local_port cannot be 0"},
      {"duplicate", {service("db"), service("web"), service("db")}, "duplicate service name: db"},
      {"first duplicate by bytes", {service("z"), service("b"), service("z"), service("b")}, "duplicate service name: b"},
      // Per-service checks run before the duplicate check.
      {"duplicate with bad port", {service("db"), service("db", 0)}, "services[1]: local_port cannot be 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = config("wss://t");
    cfg.services = c.services;
    EXPECT_EQ(verdict(cfg.validate()), c.expected);
  }
}

}  // namespace
}  // namespace korvan::tunnel
