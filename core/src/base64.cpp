#include "core/src/base64.hpp"

#include <array>
#include <cstdint>

namespace korvan::core {

namespace {

class Base64Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "base64"; }
  std::string message(int c) const override {
    switch (static_cast<Base64Errc>(c)) {
      case Base64Errc::InvalidSymbol: return "invalid symbol";
      case Base64Errc::InvalidLength: return "invalid input length";
      case Base64Errc::InvalidLastSymbol: return "invalid last symbol";
      case Base64Errc::InvalidPadding: return "invalid padding";
    }
    return "base64 error";
  }
};

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Base64Alphabet a) { return a == Base64Alphabet::Standard ? kStandard : kUrlSafe; }

// Symbol value per byte, 0xFF for bytes outside the alphabet.
std::array<uint8_t, 256> decode_table(Base64Alphabet a) {
  std::array<uint8_t, 256> t{};
  t.fill(0xFF);
  auto s = symbols(a);
  for (size_t i = 0; i < s.size(); ++i) t[static_cast<unsigned char>(s[i])] = static_cast<uint8_t>(i);
  return t;
}

Error invalid_symbol(unsigned char byte, size_t offset) {
  return Error::make("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".",
                     Base64Errc::InvalidSymbol);
}

}  // namespace

const std::error_category& base64_category() {
  static Base64Category category;
  return category;
}

std::error_code make_error_code(Base64Errc e) { return {static_cast<int>(e), base64_category()}; }

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const char* s = symbols(alphabet).data();
  const size_t whole = bytes.size() / 3;
  const size_t rest = bytes.size() - whole * 3;
  const size_t tail = rest == 0 ? 0 : padding == Base64Padding::Required ? 4 : rest + 1;
  // Sized once and written in place: appending a character at a time costs
  // a capacity check per character, which is most of the work for the short
  // texts of a token.
  std::string out(whole * 4 + tail, '=');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t g = 0; g < whole; ++g, in += 3, o += 4) {
    uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    o[0] = s[(v >> 18) & 63];
    o[1] = s[(v >> 12) & 63];
    o[2] = s[(v >> 6) & 63];
    o[3] = s[v & 63];
  }
  if (rest == 0) return out;
  uint32_t v = uint32_t{in[0]} << 16;
  if (rest == 2) v |= uint32_t{in[1]} << 8;
  o[0] = s[(v >> 18) & 63];
  o[1] = s[(v >> 12) & 63];
  if (rest == 2) o[2] = s[(v >> 6) & 63];
  return out;
}

Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  static const auto kStandardTable = decode_table(Base64Alphabet::Standard);
  static const auto kUrlSafeTable = decode_table(Base64Alphabet::UrlSafe);
  const auto& table = alphabet == Base64Alphabet::Standard ? kStandardTable : kUrlSafeTable;

  // Split off the padding: '=' may only close the text.
  size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const size_t pad = text.size() - data_len;

  for (size_t i = 0; i < data_len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (table[c] == 0xFF) return invalid_symbol(c, i);
  }
  if (data_len % 4 == 1)
    return Error::make("Invalid input length: " + std::to_string(text.size()), Base64Errc::InvalidLength);
  if (pad > 0 && padding == Base64Padding::None) return Error::make("Invalid padding", Base64Errc::InvalidPadding);
  if (padding == Base64Padding::Required) {
    const size_t want = data_len % 4 == 0 ? 0 : 4 - data_len % 4;
    if (pad != want) return Error::make("Invalid padding", Base64Errc::InvalidPadding);
  }

  const size_t whole = data_len / 4;
  const size_t rest = data_len % 4;  // 0, 2 or 3: 1 was refused above
  std::string out(whole * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t g = 0; g < whole; ++g, in += 4, o += 3) {
    uint32_t v = (uint32_t{table[in[0]]} << 18) | (uint32_t{table[in[1]]} << 12) |
                 (uint32_t{table[in[2]]} << 6) | table[in[3]];
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
  }
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < rest; ++i) {
    acc = (acc << 6) | table[in[i]];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Bits left over must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    auto last = static_cast<unsigned char>(text[data_len - 1]);
    return Error::make(
        "Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(data_len - 1) + ".",
        Base64Errc::InvalidLastSymbol);
  }
  return out;
}

}  // namespace korvan::core
