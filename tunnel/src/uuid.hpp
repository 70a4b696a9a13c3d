#pragma once
// 16-byte UUIDs as the tunnel protocol carries them (most significant byte
// first), with their two text forms.

#include <array>
#include <cstdint>
#include <string>

namespace korvan::tunnel {

using Uuid = std::array<std::uint8_t, 16>;

// A random version 4 UUID (RFC 4122 variant) from the operating system's
// random source.
Uuid new_uuid_v4();
// "123e4567-e89b-42d3-a456-426614174000"
std::string uuid_text(const Uuid& id);
// "123e4567e89b42d3a456426614174000"
std::string uuid_hex(const Uuid& id);

}  // namespace korvan::tunnel
