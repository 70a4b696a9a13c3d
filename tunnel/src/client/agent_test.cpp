// The tunnel client against the test tunnel server (testing/src/tunnel_server)
// over real loopback sockets.

#include "tunnel/src/client/agent.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <mutex>

#include "core/src/task_handle.hpp"
#include "observability/testing/log_capture.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/tunnel_server.hpp"
#include "tunnel/src/error.hpp"

namespace korvan::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestTunnelServer;
using testing::TestTunnelServerOptions;

constexpr auto kWait = 10s;

core::Task<std::optional<AgentEvent>> next_event(std::shared_ptr<AgentEventChannel> events,
                                                 std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto winner = co_await (events->receive() || timer.async_wait(asio::use_awaitable));
  if (winner.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(winner));
}

core::Task<void> run_into(std::shared_ptr<TunnelAgent> agent, std::shared_ptr<std::promise<core::Status>> done) {
  done->set_value(co_await agent->run());
}

std::string describe(const AgentEvent& e) {
  if (auto* c = std::get_if<event::Connected>(&e)) return "Connected";
  if (auto* r = std::get_if<event::ServiceRegistered>(&e)) return "ServiceRegistered " + r->name;
  if (auto* f = std::get_if<event::ServiceRegistrationFailed>(&e)) return "ServiceRegistrationFailed " + f->name + ": " + f->reason;
  if (auto* i = std::get_if<event::IncomingConnection>(&e)) return "IncomingConnection " + i->client_addr;
  return "Disconnected " + std::get<event::Disconnected>(e).reason;
}

class TunnelAgentTest : public ::testing::Test {
 protected:
  TunnelAgentTest() : runtime_(std::move(*core::AsyncRuntime::create(2))) {
    events_ = AgentEventChannel::create(runtime_->executor(), 256);
  }

  ~TunnelAgentTest() override {
    if (agent_) agent_->stop();
    task_.abort();
    if (task_.valid()) runtime_->block_on(task_.join());
    events_->close();
  }

  TunnelAgentConfig fast_config(const TestTunnelServer& server, std::vector<TunnelServiceConfig> services = {}) {
    auto config = TunnelAgentConfig::make(server.url(), core::Secret("test-token"));
    config.services = std::move(services);
    config.reconnect_interval = 20ms;
    config.max_reconnect_interval = 200ms;
    config.auth_timeout = 2s;
    config.connect_timeout = 2s;
    config.read_timeout = 5s;
    return config;
  }

  void start(TunnelAgentConfig config, ConnectionCallback callback = {}) {
    agent_ = TunnelAgent::create(std::move(config), AgentHooks{std::move(callback), events_});
    done_ = std::make_shared<std::promise<core::Status>>();
    result_ = done_->get_future();
    task_ = core::spawn_abortable(runtime_->executor(), run_into(agent_, done_), "agent under test");
  }

  // The next event, or a test failure after kWait.
  AgentEvent expect_event() {
    auto e = runtime_->block_on(next_event(events_, std::chrono::duration_cast<std::chrono::milliseconds>(kWait)));
    if (!e) ADD_FAILURE() << "no event within the deadline";
    return e.value_or(AgentEvent(event::Disconnected{"<none>"}));
  }

  // Skips events until one whose description starts with `prefix`.
  AgentEvent expect_event_starting(const std::string& prefix) {
    for (int i = 0; i < 50; ++i) {
      AgentEvent e = expect_event();
      if (describe(e).rfind(prefix, 0) == 0) return e;
      if (describe(e) == "Disconnected <none>") break;
    }
    ADD_FAILURE() << "no event " << prefix;
    return event::Disconnected{"<none>"};
  }

  std::unique_ptr<core::AsyncRuntime> runtime_;
  std::shared_ptr<AgentEventChannel> events_;
  std::shared_ptr<TunnelAgent> agent_;
  std::shared_ptr<std::promise<core::Status>> done_;
  std::future<core::Status> result_;
  core::TaskHandle task_;
};

TunnelServiceConfig tcp_service(std::string name, std::uint16_t port) {
  return TunnelServiceConfig{std::move(name), port, 0, TunnelServiceProtocol::Tcp};
}

TEST_F(TunnelAgentTest, AuthenticatesRegistersInOrderAndStopsCleanly) {
  TestTunnelServerOptions options;
  options.refused_services = {"b"};
  TestTunnelServer server(options);
  start(fast_config(server, {tcp_service("c", 3), tcp_service("a", 1), tcp_service("b", 2)}));

  EXPECT_EQ(describe(expect_event()), "Connected");
  // Registered and answered in the service map's order.
  EXPECT_EQ(describe(expect_event()), "ServiceRegistered a");
  EXPECT_EQ(describe(expect_event()), "ServiceRegistrationFailed b: service refused");
  EXPECT_EQ(describe(expect_event()), "ServiceRegistered c");

  auto snap = server.snapshot();
  ASSERT_EQ(snap.tokens, std::vector<std::string>{"test-token"});
  ASSERT_EQ(snap.frames.size(), 4u);  // Auth, then three Register back to back
  EXPECT_EQ(snap.frames[0].type, 0x01);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(snap.frames[i].type, 0x10);

  auto services = agent_->services();
  EXPECT_EQ(services.at("a").status, ServiceStatus::Registered);
  EXPECT_EQ(services.at("a").service_id, snap.service_ids.at("a"));
  EXPECT_EQ(services.at("b").status, ServiceStatus::Failed);
  EXPECT_EQ(services.at("b").failure_reason, "service refused");
  EXPECT_FALSE(services.at("b").service_id.has_value());
  EXPECT_EQ(services.at("c").status, ServiceStatus::Registered);
  EXPECT_TRUE(std::holds_alternative<AgentConnected>(agent_->state()));

  agent_->stop();
  ASSERT_EQ(result_.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(result_.get());
  EXPECT_TRUE(std::holds_alternative<AgentDisconnected>(agent_->state()));
  EXPECT_EQ(server.snapshot().frames.size(), 4u) << "nothing is sent on shutdown";
}

TEST_F(TunnelAgentTest, AttemptFailures) {
  struct Case {
    const char* what;
    TestTunnelServerOptions options;
    std::string token;
    std::string error;
  };
  TestTunnelServerOptions silent;
  silent.answer_auth = false;
  const std::vector<Case> cases = {
      {"wrong token", {}, "wrong", "Authentication error: invalid token"},
      {"no answer to Auth", silent, "test-token", "Operation timed out: no answer to authentication within 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestTunnelServer server(c.options);
    auto config = fast_config(server);
    config.token = core::Secret(c.token);
    config.auth_timeout = 300ms;
    auto agent = TunnelAgent::create(config);
    auto result = runtime_->block_on(agent->connect_and_run());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_TRUE(std::holds_alternative<AgentConnecting>(agent->state()));
  }
  // Nobody listening: a Connection error.
  int port;
  {
    TestTunnelServer gone;
    port = gone.port();
  }
  auto agent = TunnelAgent::create(
      TunnelAgentConfig::make("ws://127.0.0.1:" + std::to_string(port) + "/", core::Secret("t")));
  auto result = runtime_->block_on(agent->connect_and_run());
  ASSERT_FALSE(result);
  EXPECT_EQ(tunnel_errc(result.error()), TunnelErrc::Connection);
  EXPECT_EQ(result.error().message().rfind("Connection error: ", 0), 0u) << result.error().message();

  // An invalid configuration ends run() at once, with no attempt.
  auto invalid = TunnelAgent::create(TunnelAgentConfig::make("ws://127.0.0.1:1/", core::Secret("")));
  auto ended = runtime_->block_on(invalid->run());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "Configuration error: token cannot be empty");
  EXPECT_TRUE(std::holds_alternative<AgentDisconnected>(invalid->state()));
}

// The client answers every Connect at once on its own connection; it opens
// nothing else and takes the service id as the server sends it.
TEST_F(TunnelAgentTest, AnswersConnectOnItsOwnConnection) {
  TestTunnelServer server;
  start(fast_config(server, {tcp_service("web", 1),
                             TunnelServiceConfig{"dns", 2, 0, TunnelServiceProtocol::Udp}}));
  expect_event_starting("ServiceRegistered dns");
  expect_event_starting("ServiceRegistered web");
  auto snap = server.snapshot();

  // A client of the public listener: the server offers it, the client
  // accepts; the server then lets it go, as it carries no data.
  EXPECT_EQ(testing::tcp_exchange(snap.public_ports.at("web"), "hello", kWait), "");
  ASSERT_TRUE(server.wait_for([](const auto& s) { return s.connect_acks.size() == 1; }, kWait));
  EXPECT_EQ(describe(expect_event()).rfind("IncomingConnection 127.0.0.1:", 0), 0u);

  struct Case {
    const char* what;
    TestTunnelServer::Id service;
  };
  const std::vector<Case> cases = {
      {"a UDP service", snap.service_ids.at("dns")},
      {"a service id never registered", TestTunnelServer::random_id()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto connection = TestTunnelServer::random_id();
    server.send_connect(cases[i].service, connection, "10.0.0.1:5");
    ASSERT_TRUE(server.wait_for([&](const auto& s) { return s.connect_acks.size() == i + 2; }, kWait));
    EXPECT_EQ(server.snapshot().connect_acks.back(), connection);
    auto incoming = expect_event();
    ASSERT_TRUE(std::holds_alternative<event::IncomingConnection>(incoming)) << describe(incoming);
    EXPECT_EQ(uuid_text(std::get<event::IncomingConnection>(incoming).service_id),
              uuid_text(Uuid(cases[i].service)));
  }
  snap = server.snapshot();
  EXPECT_TRUE(snap.connect_fails.empty());
  EXPECT_EQ(snap.sessions, 1) << "answers go on the one control connection";
  for (const auto& f : snap.frames) EXPECT_EQ(f.session, 1);
}

TEST_F(TunnelAgentTest, ConnectionCallbackDecides) {
  TestTunnelServer server;
  std::mutex mu;
  std::vector<std::string> asked;
  start(fast_config(server, {tcp_service("web", 1)}),
        [&](const Uuid& service, const Uuid&, const std::string& addr) {
          std::lock_guard lock(mu);
          asked.push_back(uuid_text(service) + " " + addr);
          return addr != "10.9.9.9:1";
        });
  expect_event_starting("ServiceRegistered web");
  const auto web = server.snapshot().service_ids.at("web");

  auto refused = TestTunnelServer::random_id();
  server.send_connect(web, refused, "10.9.9.9:1");
  ASSERT_TRUE(server.wait_for([](const auto& s) { return s.connect_fails.size() == 1; }, kWait));
  EXPECT_EQ(server.snapshot().connect_fails.back(),
            (std::pair<TestTunnelServer::Id, std::string>{refused, "connection rejected by client"}));

  auto unknown = TestTunnelServer::random_id();
  auto accepted = TestTunnelServer::random_id();
  server.send_connect(unknown, accepted, "10.0.0.1:5");
  ASSERT_TRUE(server.wait_for([](const auto& s) { return s.connect_acks.size() == 1; }, kWait));
  EXPECT_EQ(server.snapshot().connect_acks.back(), accepted);
  EXPECT_EQ(server.snapshot().connect_fails.size(), 1u);

  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{uuid_text(Uuid(web)) + " 10.9.9.9:1",
                                             uuid_text(Uuid(unknown)) + " 10.0.0.1:5"}));
}

TEST_F(TunnelAgentTest, ServerRestartReconnectsWithGrowingPauses) {
  TestTunnelServer server;
  auto config = fast_config(server, {tcp_service("web", 1)});
  config.reconnect_interval = 40ms;
  config.max_reconnect_interval = 160ms;
  start(config);
  expect_event_starting("ServiceRegistered web");

  const auto stopped = std::chrono::steady_clock::now();
  server.stop();
  // The lost connection, then four refused attempts while the server is
  // down, each after its pause: 40, 80, 160, then capped at 160 ms.
  for (int i = 0; i < 5; ++i) {
    AgentEvent e = expect_event_starting("Disconnected");
    if (i > 0) {
      EXPECT_EQ(describe(e).rfind("Disconnected Connection error: ", 0), 0u) << describe(e);
    }
  }
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 440ms);
  EXPECT_EQ(agent_->services().at("web").status, ServiceStatus::Pending);
  EXPECT_FALSE(agent_->services().at("web").service_id.has_value());

  server.start();
  expect_event_starting("ServiceRegistered web");
  EXPECT_EQ(server.snapshot().sessions, 2);
  auto tokens = server.snapshot().client_ids;
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]) << "every attempt has a client id of its own";
}

TEST_F(TunnelAgentTest, HalfOpenConnectionIsDetectedAndReplaced) {
  TestTunnelServer server;
  auto config = fast_config(server, {tcp_service("web", 1)});
  config.read_timeout = 1s;
  start(config);
  expect_event_starting("ServiceRegistered web");

  server.freeze();
  EXPECT_EQ(describe(expect_event_starting("Disconnected")),
            "Disconnected Operation timed out: nothing heard from the server for 1s");
  expect_event_starting("ServiceRegistered web");
  EXPECT_EQ(server.snapshot().sessions, 2);
}

TEST_F(TunnelAgentTest, AnswersTheServer) {
  TestTunnelServer server;
  start(fast_config(server, {tcp_service("web", 1)}));
  expect_event_starting("ServiceRegistered web");

  // Messages the client does not expect (AuthOk, ConnectAck) are warned
  // about and ignored; heartbeats are echoed.
  {
    obs::testing::LogCapture logs;
    server.send_raw(TestTunnelServer::frame(0x02, std::string(16, '\0')));
    server.send_raw(TestTunnelServer::frame(0x21, std::string(16, '\1')));
    server.send_raw(TestTunnelServer::frame(0x30, std::string("\0\0\0\0\0\0\0\x4d", 8)));
    EXPECT_TRUE(
        server.wait_for([](const auto& s) { return s.heartbeat_acks == std::vector<std::uint64_t>{77}; }, kWait));
    std::vector<std::string> warned;
    for (const auto& e : logs.events()) {
      if (e.message == "unexpected message from server") warned.push_back(e.field("msg_type").value_or(""));
    }
    EXPECT_EQ(warned, (std::vector<std::string>{"AuthOk", "ConnectAck"}));
    auto snap = server.snapshot();
    EXPECT_EQ(snap.frames.size(), 3u) << "only the Auth, the Register and the HeartbeatAck were sent";
    EXPECT_EQ(snap.sessions, 1);
  }

  // Commands reach the running connection.
  ASSERT_TRUE(runtime_->block_on(agent_->send_command(command::RegisterService{tcp_service("extra", 2)})));
  EXPECT_EQ(describe(expect_event_starting("ServiceRegistered")), "ServiceRegistered extra");
  EXPECT_EQ(agent_->services().count("extra"), 0u) << "the service table is left as configured";

  // A Disconnect ends the connection with its reason, and the client retries.
  server.send_raw(TestTunnelServer::frame(0x41, std::string("\0\x0bmaintenance", 13)));
  EXPECT_EQ(describe(expect_event()), "Disconnected maintenance");
  EXPECT_EQ(describe(expect_event()), "Disconnected Connection error: maintenance");
  expect_event_starting("ServiceRegistered web");

  // A frame that does not decode ends the connection with the decoder's error.
  server.send_raw(std::string("\x30\x00\x00", 3));
  EXPECT_EQ(describe(expect_event_starting("Disconnected")),
            "Disconnected Protocol error: message too short: 3 bytes, need at least 5");
  expect_event_starting("ServiceRegistered web");
  EXPECT_EQ(server.snapshot().sessions, 3);
}

// A frame header declaring more than the client takes ends the connection as
// soon as it arrives, saying what was refused, also when the server then
// sends nothing more (the read time-out is far away here).
TEST_F(TunnelAgentTest, AnOversizedMessageIsRefusedAtItsHeader) {
  struct Case {
    const char* what;
    std::string header;
    std::string declared;
  };
  const std::vector<Case> cases = {
      {"2^63-1 bytes", std::string("\x82\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10), "9223372036854775807"},
      {"100 MiB", std::string("\x82\x7f\x00\x00\x00\x00\x06\x40\x00\x00", 10), "104857600"},
      {"1 MiB and a byte", std::string("\x82\x7f\x00\x00\x00\x00\x00\x10\x00\x01", 10), "1048577"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestTunnelServer server;
    auto config = fast_config(server, {tcp_service("web", 1)});
    config.read_timeout = 120s;
    start(config);
    expect_event_starting("ServiceRegistered web");
    server.send_raw_bytes(c.header);
    EXPECT_EQ(describe(expect_event_starting("Disconnected")),
              "Disconnected Connection error: refused a message of " + c.declared +
                  " bytes from the server: it exceeded the locally configured limit of 1048576 bytes");
    agent_->stop();
    task_.abort();
    runtime_->block_on(task_.join());
  }
}

TEST_F(TunnelAgentTest, CancellingRunEndsItPromptly) {
  TestTunnelServer server;
  start(fast_config(server, {tcp_service("web", 1)}));
  expect_event_starting("ServiceRegistered web");
  task_.abort();
  runtime_->block_on(task_.join());
  // The connection was closed with the task.
  EXPECT_TRUE(server.wait_for([](const auto& s) { return s.sessions == 1; }, kWait));

  // Also during a pause between attempts.
  server.stop();
  auto config = fast_config(server);
  config.reconnect_interval = config.max_reconnect_interval = 1h;
  start(config);
  expect_event_starting("Disconnected");
  task_.abort();
  runtime_->block_on(task_.join());
  EXPECT_TRUE(task_.is_finished());
}

// wss:// verifies the server against the trusted roots (SSL_CERT_FILE here)
// and its name.
TEST_F(TunnelAgentTest, SecureWebSocketVerifiesTheServer) {
  KORVAN_REQUIRE(testing::have_program("openssl"), "the openssl program");
  testing::TempDir dir;
  auto certs = testing::make_test_certificates(dir.path() / "tls");
  // Read when this process makes its first TLS connection.
  ::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
  TestTunnelServer server;
  testing::TestTlsFront front("127.0.0.1", server.port(), certs.server_cert.string(), certs.server_key.string());
  // The same certificate on an address it does not name.
  testing::TestTlsFront elsewhere("127.0.0.2", server.port(), certs.server_cert.string(),
                                  certs.server_key.string());

  auto wrong = TunnelAgent::create(TunnelAgentConfig::make(
      "wss://127.0.0.2:" + std::to_string(elsewhere.port()) + "/tunnel/v1", core::Secret("test-token")));
  auto refused = runtime_->block_on(wrong->connect_and_run());
  ASSERT_FALSE(refused);
  EXPECT_EQ(tunnel_errc(refused.error()), TunnelErrc::Connection);
  EXPECT_NE(refused.error().message().find("certificate verify failed"), std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(server.snapshot().tokens.empty()) << "the token never reached an unverified server";

  auto config = fast_config(server, {tcp_service("web", 8080)});
  config.server_url = "wss://localhost:" + std::to_string(front.port()) + "/tunnel/v1";
  start(config);
  expect_event_starting("ServiceRegistered web");
  testing::tcp_exchange(server.snapshot().public_ports.at("web"), "secure", kWait);
  EXPECT_TRUE(server.wait_for([](const auto& s) { return s.connect_acks.size() == 1; }, kWait));
}

}  // namespace
}  // namespace korvan::tunnel
