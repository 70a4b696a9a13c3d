#pragma once
// A small tunnel server for tests, speaking the tunnel wire protocol over
// WebSocket (ws:// on 127.0.0.1, port chosen by the kernel) with a codec of
// its own, so a fault shared by the client's encoder and decoder still shows.
//
// Control connections: the first message is Auth; the token must equal the
// configured one (AuthFail "invalid token" and a close otherwise), then
// AuthOk with a fresh tunnel id. Each Register opens a public TCP listener on
// 127.0.0.1 (the requested remote port, or any) and is answered RegisterOk,
// or RegisterFail "service refused" for the names listed in the options. A
// TCP client of a public listener becomes a Connect on the control connection
// that registered the service; the tunnel client's ConnectAck or ConnectFail
// on that connection is recorded and the TCP client is then closed (this
// server carries no connection data).
//
// Everything the clients send on control connections is recorded; tests wait
// for the record to reach a state (wait_for), never for a time. stop() and
// start() restart the server on the same port; freeze() turns the open
// control connections into half-open ones (no reading, no writing, no close).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvan::testing {

struct TestTunnelServerOptions {
  std::string token = "test-token";
  // Register for these names is answered with RegisterFail "service refused".
  std::vector<std::string> refused_services;
  // When non-zero, every authenticated connection gets a Heartbeat this often.
  std::chrono::milliseconds heartbeat_interval{0};
  // When false, Auth is recorded and never answered.
  bool answer_auth = true;
};

class TestTunnelServer {
 public:
  using Id = std::array<std::uint8_t, 16>;

  // One frame received on a control connection.
  struct Frame {
    int session = 0;  // 1 for the first control connection
    std::uint8_t type = 0;
    std::string payload;
  };

  struct Snapshot {
    int sessions = 0;                       // control connections accepted
    std::vector<std::string> tokens;        // from Auth, in order
    std::vector<Id> client_ids;             // from Auth, in order
    std::vector<Frame> frames;              // every control frame, in order
    std::map<std::string, int> public_ports;  // service name -> its listener (latest registration)
    std::map<std::string, Id> service_ids;    // service name -> the id given in RegisterOk
    std::vector<Id> connect_acks;           // ConnectAck on control connections
    std::vector<std::pair<Id, std::string>> connect_fails;  // ConnectFail id and reason
    std::vector<std::uint64_t> heartbeat_acks;
  };

  explicit TestTunnelServer(TestTunnelServerOptions options = {});
  ~TestTunnelServer();
  TestTunnelServer(const TestTunnelServer&) = delete;
  TestTunnelServer& operator=(const TestTunnelServer&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:<port>/tunnel/v1"
  std::string url() const;

  Snapshot snapshot() const;
  // Waits until `condition` holds for the record or `timeout` passes; returns
  // the last verdict.
  bool wait_for(const std::function<bool(const Snapshot&)>& condition, std::chrono::milliseconds timeout) const;

  // Closes the listener and every connection and public listener.
  void stop();
  // Listens again on the same port.
  void start();
  // The open control connections stop reading and writing and stay open.
  void freeze();
  // Sends `frame` as one binary message on the newest control connection.
  void send_raw(std::string frame);
  // Writes `bytes` as they are to the newest control connection's socket,
  // below the WebSocket layer (a hand-made frame header, say), after
  // freezing it: nothing follows them and the connection stays open.
  void send_raw_bytes(std::string bytes);
  // Sends a Connect for `service_id` on the newest control connection.
  void send_connect(const Id& service_id, const Id& connection_id, const std::string& client_addr);

  // Frame builders for send_raw.
  static std::string frame(std::uint8_t type, const std::string& payload);
  static std::string id_bytes(const Id& id);
  static Id random_id();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// TLS in front of a plain local server, for wss:// tests: accepts TLS
// connections on `address` (a loopback address, port chosen by the kernel)
// with the given certificate and key, and relays the decrypted bytes to
// 127.0.0.1:`target_port`.
class TestTlsFront {
 public:
  TestTlsFront(const std::string& address, int target_port, const std::string& cert_file,
               const std::string& key_file);
  ~TestTlsFront();
  TestTlsFront(const TestTlsFront&) = delete;
  TestTlsFront& operator=(const TestTlsFront&) = delete;
  int port() const { return port_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// Connects to 127.0.0.1:`port`, sends `request`, stops writing and reads the
// answer until the server closes; throws std::runtime_error on a failure or
// when nothing ends within `timeout`.
std::string tcp_exchange(int port, const std::string& request, std::chrono::milliseconds timeout);

}  // namespace korvan::testing
