#include "tunnel/src/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/src/error.hpp"

namespace korvan::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes frame(std::uint8_t type, const Bytes& payload, std::optional<std::uint32_t> declared = {}) {
  std::uint32_t len = declared.value_or(static_cast<std::uint32_t>(payload.size()));
  Bytes out{type, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes repeat(std::size_t n, std::uint8_t b = 0) { return Bytes(n, b); }

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Uuid id_of(std::uint8_t seed) {
  Uuid id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i);
  return id;
}

// Every message type encodes to the documented bytes and decodes back to an
// equal message, consuming exactly the frame.
TEST(TunnelProtocol, EveryMessageRoundTripsThroughItsWireForm) {
  const Uuid a = id_of(0x10), b = id_of(0x40);
  const std::string ha = "101112131415161718191a1b1c1d1e1f", hb = "404142434445464748494a4b4c4d4e4f";
  struct Case {
    TunnelMessage message;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {msg::Auth{"tok", a}, "01 00000015 0003 746f6b" + ha},
      {msg::AuthOk{a}, "02 00000010" + ha},
      {msg::AuthFail{"no"}, "03 00000004 0002 6e6f"},
      {msg::Register{"web", TunnelServiceProtocol::Tcp, 8080, 0}, "10 00000009 03 776562 00 1f90 0000"},
      {msg::Register{"dns", TunnelServiceProtocol::Udp, 53, 5353}, "10 00000009 03 646e73 01 0035 14e9"},
      {msg::RegisterOk{a}, "11 00000010" + ha},
      {msg::RegisterFail{""}, "12 00000002 0000"},
      {msg::Connect{a, b, "1.2.3.4:5"}, "20 0000002b" + ha + hb + "0009 312e322e332e343a35"},
      {msg::ConnectAck{b}, "21 00000010" + hb},
      {msg::ConnectFail{b, "x"}, "22 00000013" + hb + "0001 78"},
      {msg::Heartbeat{1}, "30 00000008 0000000000000001"},
      {msg::HeartbeatAck{0x0102030405060708ull}, "31 00000008 0102030405060708"},
      {msg::Unregister{a}, "40 00000010" + ha},
      {msg::Disconnect{"bye \xc3\xa9"}, "41 00000008 0006 62796520c3a9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(message_type_name(message_type(c.message)));
    Bytes encoded = encode(c.message);
    EXPECT_EQ(encoded, hex(c.wire));
    auto decoded = decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->message, c.message);
    EXPECT_EQ(decoded->consumed, encoded.size());
  }
}

TEST(TunnelProtocol, MalformedFramesFailWithTheirOwnMessage) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "message too short: 0 bytes, need at least 5"},
      {"four bytes", {0x30, 0, 0, 0}, "message too short: 4 bytes, need at least 5"},
      {"type 0x00", frame(0x00, {}), "unknown message type: 0x00"},
      {"type 0x05", frame(0x05, {}), "unknown message type: 0x05"},
      {"type 0x13", frame(0x13, {}), "unknown message type: 0x13"},
      // The type is judged before an absurd length.
      {"type 0x42 with absurd length", frame(0x42, {}, 0xFFFFFFFF), "unknown message type: 0x42"},
      {"too large, judged from the header", frame(0x30, {}, 65532), "payload too large: 65532 bytes, max 65531"},
      {"incomplete", frame(0x30, {0, 0, 0}, 8), "incomplete message: have 8 bytes, need 13"},
      {"Auth no length", frame(0x01, {0}), "Auth: payload too short for token length"},
      {"Auth short", frame(0x01, cat({0, 4}, repeat(19))), "Auth: payload too short"},
      {"Auth bad UTF-8", frame(0x01, cat({0, 2, 'a', 0xFF}, repeat(16))),
       "Auth: invalid token UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"AuthOk short", frame(0x02, repeat(15)), "AuthOk: payload too short"},
      {"AuthFail no length", frame(0x03, {0}), "AuthFail: payload too short for reason length"},
      {"AuthFail short", frame(0x03, {0, 3, 'a'}), "AuthFail: payload too short for reason"},
      {"AuthFail cut sequence", frame(0x03, {0, 2, 'a', 0xE2}),
       "AuthFail: invalid reason UTF-8: incomplete utf-8 byte sequence from index 1"},
      {"Register empty", frame(0x10, {}), "Register: payload too short for name length"},
      // Six bytes are needed even for an empty name.
      {"Register empty name short", frame(0x10, repeat(5)), "Register: payload too short"},
      {"Register protocol 2", frame(0x10, {1, 'a', 2, 0, 1, 0, 0}), "unknown protocol type: 2"},
      {"Register bad UTF-8", frame(0x10, {1, 0xC0, 0, 0, 1, 0, 0}),
       "Register: invalid name UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"RegisterOk short", frame(0x11, repeat(15)), "RegisterOk: payload too short"},
      {"RegisterFail no length", frame(0x12, {}), "RegisterFail: payload too short for reason length"},
      {"RegisterFail short", frame(0x12, {0, 1}), "RegisterFail: payload too short for reason"},
      {"Connect short", frame(0x20, repeat(33)), "Connect: payload too short"},
      {"Connect address short", frame(0x20, cat(repeat(32), {0, 2, 'x'})), "Connect: payload too short for client_addr"},
      {"Connect surrogate", frame(0x20, cat(repeat(32), {0, 3, 0xED, 0xA0, 0x80})),
       "Connect: invalid client_addr UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"ConnectAck short", frame(0x21, repeat(15)), "ConnectAck: payload too short"},
      {"ConnectFail short", frame(0x22, repeat(17)), "ConnectFail: payload too short"},
      {"ConnectFail reason short", frame(0x22, cat(repeat(16), {0, 1})), "ConnectFail: payload too short for reason"},
      {"Heartbeat short", frame(0x30, repeat(7)), "Heartbeat: payload too short"},
      {"HeartbeatAck short", frame(0x31, repeat(7)), "HeartbeatAck: payload too short"},
      {"Unregister short", frame(0x40, repeat(15)), "Unregister: payload too short"},
      {"Disconnect no length", frame(0x41, {7}), "Disconnect: payload too short for reason length"},
      {"Disconnect short", frame(0x41, {0, 9}), "Disconnect: payload too short for reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), "Protocol error: " + c.message);
    EXPECT_EQ(tunnel_errc(decoded.error()), TunnelErrc::Protocol);
  }
}

TEST(TunnelProtocol, LengthsAndSurplusBytes) {
  // The largest payload is accepted when present.
  auto largest = decode(frame(0x41, cat({0, 0}, repeat(65529))));
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(largest->consumed, 65536u);

  // Surplus payload bytes are skipped but counted.
  auto long_ok = decode(frame(0x02, repeat(20, 7)));
  ASSERT_TRUE(long_ok);
  Uuid sevens;
  sevens.fill(7);
  EXPECT_EQ(std::get<msg::AuthOk>(long_ok->message).tunnel_id, sevens);
  EXPECT_EQ(long_ok->consumed, 25u);

  // An empty name in a six-byte Register, an empty Disconnect reason.
  auto empty_name = decode(frame(0x10, {0, 0, 0, 80, 0, 0}));
  ASSERT_TRUE(empty_name);
  EXPECT_EQ(std::get<msg::Register>(empty_name->message).name, "");
  EXPECT_EQ(std::get<msg::Register>(empty_name->message).local_port, 80);
  auto empty_reason = decode(frame(0x41, {0, 0}));
  ASSERT_TRUE(empty_reason);
  EXPECT_EQ(std::get<msg::Disconnect>(empty_reason->message).reason, "");

  // Two frames back to back: each decodes from its own offset.
  Bytes two = cat(encode(msg::Heartbeat{5}), encode(msg::Disconnect{"done"}));
  auto first = decode(two);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, TunnelMessage(msg::Heartbeat{5}));
  auto second = decode(std::string_view(reinterpret_cast<const char*>(two.data()) + first->consumed,
                                        two.size() - first->consumed));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message, TunnelMessage(msg::Disconnect{"done"}));
}

// Texts longer than their length field are cut at a character boundary, so
// what goes out always decodes.
TEST(TunnelProtocol, OverlongTextsStayDecodable) {
  std::string name(200, 'a');
  name += std::string(30, '\0') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  auto reg = decode(encode(msg::Register{name, TunnelServiceProtocol::Tcp, 1, 2}));
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(std::get<msg::Register>(reg->message).name.size(), 254u);
  EXPECT_EQ(std::get<msg::Register>(reg->message).remote_port, 2);
}

TEST(TunnelProtocol, MessageTypeCodes) {
  for (int byte = 0; byte < 256; ++byte) {
    auto type = message_type_from_byte(static_cast<std::uint8_t>(byte));
    bool known = byte == 0x01 || byte == 0x02 || byte == 0x03 || byte == 0x10 || byte == 0x11 || byte == 0x12 ||
                 byte == 0x20 || byte == 0x21 || byte == 0x22 || byte == 0x30 || byte == 0x31 || byte == 0x40 ||
                 byte == 0x41;
    EXPECT_EQ(type.has_value(), known) << byte;
    if (known) {
      EXPECT_EQ(static_cast<int>(*type), byte);
    }
  }
}

}  // namespace
}  // namespace korvan::tunnel
