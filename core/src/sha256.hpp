#pragma once
// SHA-256 digests (FIPS 180-4) on OpenSSL's EVP interface, in the three forms
// the system uses: raw 32 bytes, 64 lowercase hex digits, and the OCI digest
// text "sha256:<hex>" that names blobs in registries and caches.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvan::core {

inline constexpr std::string_view kSha256Prefix = "sha256:";

// A streaming hasher: feed any number of chunks, then finish once. After a
// finish the hasher starts over, so one object can hash many inputs.
class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  void update(std::span<const std::uint8_t> data) { update(data.data(), data.size()); }

  Digest finish();
  // 64 lowercase hex digits.
  std::string finish_hex();
  // "sha256:" followed by the 64 lowercase hex digits.
  std::string finish_digest();

 private:
  void* ctx_;  // EVP_MD_CTX, kept opaque so OpenSSL stays out of this header
};

// Lowercase hex text of `bytes`, high nibble first.
std::string to_hex(std::span<const std::uint8_t> bytes);

std::string sha256_hex(std::string_view data);
std::string sha256_hex(std::span<const std::uint8_t> data);
// The OCI digest text "sha256:<64 lowercase hex digits>".
std::string sha256_digest(std::string_view data);
std::string sha256_digest(std::span<const std::uint8_t> data);

// The hex part of an OCI digest text ("sha256:<hex>" gives "<hex>"); a text
// without the prefix comes back unchanged.
std::string digest_hex(std::string_view digest);
// True for "sha256:" followed by exactly 64 lowercase hex digits.
bool is_sha256_digest(std::string_view digest);

}  // namespace korvan::core
