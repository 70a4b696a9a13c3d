#pragma once
// The tunnel wire protocol: every message between a tunnel client and its
// server is one binary WebSocket message holding one frame
//
//   offset 0  1 byte   message type code (MessageType)
//   offset 1  4 bytes  payload length P, unsigned big-endian, at most kMaxPayload
//   offset 5  P bytes  payload, fields in the order of the message's record
//
// Payload fields: ids are 16 raw UUID bytes; texts are "short strings" (u16
// big-endian length, then UTF-8 bytes) except Register's name, a "tiny string"
// (one length byte); ports are u16 and timestamps u64, big-endian; the protocol
// is one byte (0 Tcp, 1 Udp).
//
// The decoder takes any bytes: a malformed frame yields one Protocol error
// (error.hpp) and consumes nothing; a payload longer than its message needs is
// accepted and the surplus skipped. The encoder never fails; texts longer than
// their length field are cut at a character boundary so the frame stays
// well-formed (callers validate names and reasons before that matters).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/error.hpp"
#include "tunnel/src/uuid.hpp"

namespace korvan::tunnel {

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kMaxPayload = 65'531;

enum class MessageType : std::uint8_t {
  Auth = 0x01,
  AuthOk = 0x02,
  AuthFail = 0x03,
  Register = 0x10,
  RegisterOk = 0x11,
  RegisterFail = 0x12,
  Connect = 0x20,
  ConnectAck = 0x21,
  ConnectFail = 0x22,
  Heartbeat = 0x30,
  HeartbeatAck = 0x31,
  Unregister = 0x40,
  Disconnect = 0x41,
};

// The thirteen codes above; any other byte is "unknown message type: 0x{:02x}".
core::Result<MessageType> message_type_from_byte(std::uint8_t byte);
// The variant name: "Auth", "RegisterOk", ...
std::string_view message_type_name(MessageType type);

enum class TunnelServiceProtocol : std::uint8_t { Tcp = 0, Udp = 1 };
// "Tcp" or "Udp"
std::string_view protocol_name(TunnelServiceProtocol protocol);

namespace msg {
struct Auth {
  std::string token;
  Uuid client_id{};
  bool operator==(const Auth&) const = default;
};
struct AuthOk {
  Uuid tunnel_id{};
  bool operator==(const AuthOk&) const = default;
};
struct AuthFail {
  std::string reason;
  bool operator==(const AuthFail&) const = default;
};
struct Register {
  std::string name;
  TunnelServiceProtocol protocol = TunnelServiceProtocol::Tcp;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;  // 0: the server chooses
  bool operator==(const Register&) const = default;
};
struct RegisterOk {
  Uuid service_id{};
  bool operator==(const RegisterOk&) const = default;
};
struct RegisterFail {
  std::string reason;
  bool operator==(const RegisterFail&) const = default;
};
struct Connect {
  Uuid service_id{};
  Uuid connection_id{};
  std::string client_addr;
  bool operator==(const Connect&) const = default;
};
struct ConnectAck {
  Uuid connection_id{};
  bool operator==(const ConnectAck&) const = default;
};
struct ConnectFail {
  Uuid connection_id{};
  std::string reason;
  bool operator==(const ConnectFail&) const = default;
};
struct Heartbeat {
  std::uint64_t timestamp = 0;
  bool operator==(const Heartbeat&) const = default;
};
struct HeartbeatAck {
  std::uint64_t timestamp = 0;
  bool operator==(const HeartbeatAck&) const = default;
};
struct Unregister {
  Uuid service_id{};
  bool operator==(const Unregister&) const = default;
};
struct Disconnect {
  std::string reason;
  bool operator==(const Disconnect&) const = default;
};
}  // namespace msg

// One alternative per MessageType, in code order.
using TunnelMessage =
    std::variant<msg::Auth, msg::AuthOk, msg::AuthFail, msg::Register, msg::RegisterOk,
                 msg::RegisterFail, msg::Connect, msg::ConnectAck, msg::ConnectFail,
                 msg::Heartbeat, msg::HeartbeatAck, msg::Unregister, msg::Disconnect>;

MessageType message_type(const TunnelMessage& message);

// The complete frame, header included: exactly 5 + P bytes.
std::vector<std::uint8_t> encode(const TunnelMessage& message);

struct Decoded {
  TunnelMessage message;
  std::size_t consumed = 0;  // always 5 + P; bytes after the frame are left alone
};

// Parses one frame from the start of `bytes`.
core::Result<Decoded> decode(std::string_view bytes);
inline core::Result<Decoded> decode(const std::vector<std::uint8_t>& bytes) {
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace korvan::tunnel
