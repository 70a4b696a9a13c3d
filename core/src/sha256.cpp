#include "core/src/sha256.hpp"

#include <openssl/evp.h>

#include <utility>

#include "core/src/error.hpp"

namespace korvan::core {

namespace {

// Fetching the algorithm once avoids a provider lookup on every init, which
// shows up when many small blobs are hashed.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void init(EVP_MD_CTX* ctx) {
  KORVAN_CHECK(EVP_DigestInit_ex(ctx, sha256_md(), nullptr) == 1);
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  KORVAN_CHECK(ctx_ != nullptr);
  init(as_ctx(ctx_));
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(as_ctx(ctx_));
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    if (ctx_ != nullptr) EVP_MD_CTX_free(as_ctx(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(const void* data, std::size_t size) {
  KORVAN_CHECK(ctx_ != nullptr);
  if (size == 0) return;
  KORVAN_CHECK(EVP_DigestUpdate(as_ctx(ctx_), data, size) == 1);
}

Sha256::Digest Sha256::finish() {
  KORVAN_CHECK(ctx_ != nullptr);
  Digest out{};
  unsigned int len = 0;
  KORVAN_CHECK(EVP_DigestFinal_ex(as_ctx(ctx_), out.data(), &len) == 1 && len == out.size());
  init(as_ctx(ctx_));
  return out;
}

std::string Sha256::finish_hex() {
  auto d = finish();
  return to_hex(d);
}

std::string Sha256::finish_digest() {
  std::string out(kSha256Prefix);
  out += finish_hex();
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish_hex();
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish_hex();
}

std::string sha256_digest(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish_digest();
}

std::string sha256_digest(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish_digest();
}

std::string digest_hex(std::string_view digest) {
  if (digest.starts_with(kSha256Prefix)) digest.remove_prefix(kSha256Prefix.size());
  return std::string(digest);
}

bool is_sha256_digest(std::string_view digest) {
  return digest.size() == kSha256Prefix.size() + 64 && digest.starts_with(kSha256Prefix) &&
         digest.find_first_not_of("0123456789abcdef", kSha256Prefix.size()) == std::string_view::npos;
}

}  // namespace korvan::core
