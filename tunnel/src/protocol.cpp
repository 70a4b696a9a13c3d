#include "tunnel/src/protocol.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/src/utf8.hpp"
#include "tunnel/src/error.hpp"

namespace korvan::tunnel {

namespace {

// ---------------------------------------------------------------------------
// UTF-8 checks with a description of the first fault.

// Length of the well-formed sequence starting at `i`, or 0 with `bad_len` set
// to the number of bytes that form the invalid prefix (0 when the input ends
// inside a sequence that could still be completed).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad_len) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  bad_len = 1;
  if (b < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      bad_len = 0;
      return 0;
    }
    unsigned char c = at(i + k);
    bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!fits) {
      bad_len = k;
      return 0;
    }
  }
  return need;
}

// Nothing for valid text, else the fault with the index where valid text ends.
std::optional<std::string> utf8_fault(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad_len = 0;
    std::size_t n = utf8_sequence(s, i, bad_len);
    if (n == 0) {
      if (bad_len == 0) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad_len, i);
    }
    i += n;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Encoding

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void id(const Uuid& v) { out_.insert(out_.end(), v.begin(), v.end()); }
  void short_string(std::string_view s) {
    s = s.substr(0, core::utf8_floor(s, 0xFFFF));
    u16(static_cast<std::uint16_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void tiny_string(std::string_view s) {
    s = s.substr(0, core::utf8_floor(s, 0xFF));
    u8(static_cast<std::uint8_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  std::vector<std::uint8_t>& bytes() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

void write_payload(Writer& w, const TunnelMessage& message) {
  std::visit(
      [&w](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::Auth>) {
          w.short_string(m.token);
          w.id(m.client_id);
        } else if constexpr (std::is_same_v<M, msg::AuthOk>) {
          w.id(m.tunnel_id);
        } else if constexpr (std::is_same_v<M, msg::AuthFail> || std::is_same_v<M, msg::RegisterFail> ||
                             std::is_same_v<M, msg::Disconnect>) {
          w.short_string(m.reason);
        } else if constexpr (std::is_same_v<M, msg::Register>) {
          w.tiny_string(m.name);
          w.u8(static_cast<std::uint8_t>(m.protocol));
          w.u16(m.local_port);
          w.u16(m.remote_port);
        } else if constexpr (std::is_same_v<M, msg::RegisterOk> || std::is_same_v<M, msg::Unregister>) {
          w.id(m.service_id);
        } else if constexpr (std::is_same_v<M, msg::Connect>) {
          w.id(m.service_id);
          w.id(m.connection_id);
          w.short_string(m.client_addr);
        } else if constexpr (std::is_same_v<M, msg::ConnectAck>) {
          w.id(m.connection_id);
        } else if constexpr (std::is_same_v<M, msg::ConnectFail>) {
          w.id(m.connection_id);
          w.short_string(m.reason);
        } else {
          static_assert(std::is_same_v<M, msg::Heartbeat> || std::is_same_v<M, msg::HeartbeatAck>);
          w.u64(m.timestamp);
        }
      },
      message);
}

// ---------------------------------------------------------------------------
// Decoding: fixed-width fields are read straight from the payload; bounds are
// checked by the per-type rules before any read.

std::uint16_t load_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t load_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t load_u64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
Uuid load_id(const unsigned char* p) {
  Uuid id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = p[i];
  return id;
}

// Checks and copies one text field of the payload.
core::Result<std::string> load_text(std::string_view payload, std::size_t offset, std::size_t len,
                                    std::string_view what) {
  std::string_view text = payload.substr(offset, len);
  if (auto fault = utf8_fault(text)) return protocol_error(fmt::format("{}: {}", what, *fault));
  return std::string(text);
}

// "<Type>: payload too short for <field> length", then "<Type>: <second>",
// then the UTF-8 check: the layout shared by AuthFail, RegisterFail and
// Disconnect (a lone short string).
core::Result<std::string> load_reason(std::string_view payload, std::string_view type) {
  auto p = reinterpret_cast<const unsigned char*>(payload.data());
  if (payload.size() < 2)
    return protocol_error(fmt::format("{}: payload too short for reason length", type));
  std::size_t n = load_u16(p);
  if (payload.size() < n + 2) return protocol_error(fmt::format("{}: payload too short for reason", type));
  return load_text(payload, 2, n, fmt::format("{}: invalid reason UTF-8", type));
}

core::Result<TunnelMessage> decode_payload(MessageType type, std::string_view payload) {
  auto p = reinterpret_cast<const unsigned char*>(payload.data());
  const std::size_t size = payload.size();
  switch (type) {
    case MessageType::Auth: {
      if (size < 2) return protocol_error("Auth: payload too short for token length");
      std::size_t n = load_u16(p);
      if (size < n + 18) return protocol_error("Auth: payload too short");
      auto token = KORVAN_TRY(load_text(payload, 2, n, "Auth: invalid token UTF-8"));
      return msg::Auth{std::move(token), load_id(p + 2 + n)};
    }
    case MessageType::AuthOk:
      if (size < 16) return protocol_error("AuthOk: payload too short");
      return msg::AuthOk{load_id(p)};
    case MessageType::AuthFail:
      return msg::AuthFail{KORVAN_TRY(load_reason(payload, "AuthFail"))};
    case MessageType::Register: {
      if (size < 1) return protocol_error("Register: payload too short for name length");
      std::size_t n = p[0];
      if (size < n + 6) return protocol_error("Register: payload too short");
      auto name = KORVAN_TRY(load_text(payload, 1, n, "Register: invalid name UTF-8"));
      std::uint8_t proto = p[1 + n];
      if (proto > 1) return protocol_error(fmt::format("unknown protocol type: {}", proto));
      return msg::Register{std::move(name), static_cast<TunnelServiceProtocol>(proto),
                           load_u16(p + 2 + n), load_u16(p + 4 + n)};
    }
    case MessageType::RegisterOk:
      if (size < 16) return protocol_error("RegisterOk: payload too short");
      return msg::RegisterOk{load_id(p)};
    case MessageType::RegisterFail:
      return msg::RegisterFail{KORVAN_TRY(load_reason(payload, "RegisterFail"))};
    case MessageType::Connect: {
      if (size < 34) return protocol_error("Connect: payload too short");
      std::size_t n = load_u16(p + 32);
      if (size < n + 34) return protocol_error("Connect: payload too short for client_addr");
      auto addr = KORVAN_TRY(load_text(payload, 34, n, "Connect: invalid client_addr UTF-8"));
      return msg::Connect{load_id(p), load_id(p + 16), std::move(addr)};
    }
    case MessageType::ConnectAck:
      if (size < 16) return protocol_error("ConnectAck: payload too short");
      return msg::ConnectAck{load_id(p)};
    case MessageType::ConnectFail: {
      if (size < 18) return protocol_error("ConnectFail: payload too short");
      std::size_t n = load_u16(p + 16);
      if (size < n + 18) return protocol_error("ConnectFail: payload too short for reason");
      auto reason = KORVAN_TRY(load_text(payload, 18, n, "ConnectFail: invalid reason UTF-8"));
      return msg::ConnectFail{load_id(p), std::move(reason)};
    }
    case MessageType::Heartbeat:
      if (size < 8) return protocol_error("Heartbeat: payload too short");
      return msg::Heartbeat{load_u64(p)};
    case MessageType::HeartbeatAck:
      if (size < 8) return protocol_error("HeartbeatAck: payload too short");
      return msg::HeartbeatAck{load_u64(p)};
    case MessageType::Unregister:
      if (size < 16) return protocol_error("Unregister: payload too short");
      return msg::Unregister{load_id(p)};
    case MessageType::Disconnect:
      return msg::Disconnect{KORVAN_TRY(load_reason(payload, "Disconnect"))};
  }
  return protocol_error("unreachable message type");
}

}  // namespace

core::Result<MessageType> message_type_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 0x01: case 0x02: case 0x03:
    case 0x10: case 0x11: case 0x12:
    case 0x20: case 0x21: case 0x22:
    case 0x30: case 0x31:
    case 0x40: case 0x41:
      return static_cast<MessageType>(byte);
    default:
      return protocol_error(fmt::format("unknown message type: 0x{:02x}", byte));
  }
}

std::string_view message_type_name(MessageType type) {
  switch (type) {
    case MessageType::Auth: return "Auth";
    case MessageType::AuthOk: return "AuthOk";
    case MessageType::AuthFail: return "AuthFail";
    case MessageType::Register: return "Register";
    case MessageType::RegisterOk: return "RegisterOk";
    case MessageType::RegisterFail: return "RegisterFail";
    case MessageType::Connect: return "Connect";
    case MessageType::ConnectAck: return "ConnectAck";
    case MessageType::ConnectFail: return "ConnectFail";
    case MessageType::Heartbeat: return "Heartbeat";
    case MessageType::HeartbeatAck: return "HeartbeatAck";
    case MessageType::Unregister: return "Unregister";
    case MessageType::Disconnect: return "Disconnect";
  }
  return "Unknown";
}

std::string_view protocol_name(TunnelServiceProtocol protocol) {
  return protocol == TunnelServiceProtocol::Udp ? "Udp" : "Tcp";
}

MessageType message_type(const TunnelMessage& message) {
  static constexpr MessageType kByIndex[] = {
      MessageType::Auth,        MessageType::AuthOk,     MessageType::AuthFail,
      MessageType::Register,    MessageType::RegisterOk, MessageType::RegisterFail,
      MessageType::Connect,     MessageType::ConnectAck, MessageType::ConnectFail,
      MessageType::Heartbeat,   MessageType::HeartbeatAck, MessageType::Unregister,
      MessageType::Disconnect};
  return kByIndex[message.index()];
}

std::vector<std::uint8_t> encode(const TunnelMessage& message) {
  Writer payload;
  write_payload(payload, message);
  const auto& body = payload.bytes();
  std::vector<std::uint8_t> frame;
  frame.reserve(kHeaderSize + body.size());
  frame.push_back(static_cast<std::uint8_t>(message_type(message)));
  auto len = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(len >> shift));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

core::Result<Decoded> decode(std::string_view bytes) {
  if (bytes.size() < kHeaderSize)
    return protocol_error(fmt::format("message too short: {} bytes, need at least {}", bytes.size(), kHeaderSize));
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  MessageType type = KORVAN_TRY(message_type_from_byte(p[0]));
  std::size_t len = load_u32(p + 1);
  // Judged from the header alone, so an absurd length fails before the
  // caller waits for bytes that will never come.
  if (len > kMaxPayload) return protocol_error(fmt::format("payload too large: {} bytes, max {}", len, kMaxPayload));
  if (bytes.size() < kHeaderSize + len)
    return protocol_error(fmt::format("incomplete message: have {} bytes, need {}", bytes.size(), kHeaderSize + len));
  auto message = KORVAN_TRY(decode_payload(type, bytes.substr(kHeaderSize, len)));
  return Decoded{std::move(message), kHeaderSize + len};
}

}  // namespace korvan::tunnel
