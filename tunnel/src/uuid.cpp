#include "tunnel/src/uuid.hpp"

#include <uuid/uuid.h>

namespace korvan::tunnel {

Uuid new_uuid_v4() {
  uuid_t raw;
  // Reads getrandom()/urandom and sets the version and variant bits.
  uuid_generate_random(raw);
  Uuid id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = raw[i];
  return id;
}

std::string uuid_text(const Uuid& id) {
  uuid_t raw;
  for (std::size_t i = 0; i < id.size(); ++i) raw[i] = id[i];
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::string uuid_hex(const Uuid& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : id) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace korvan::tunnel
