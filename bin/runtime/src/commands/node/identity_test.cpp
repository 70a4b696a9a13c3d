// Fresh node identities: ids, WireGuard keys, token secrets and the
// advertised address.

#include "bin/runtime/src/commands/node/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>

#include "core/src/base64.hpp"

namespace korvan::cli::node {
namespace {

TEST(NodeIdentity, KeyPairIsX25519InStandardBase64) {
  auto keys = generate_wireguard_keypair();
  ASSERT_TRUE(keys) << keys.error().flat();
  EXPECT_EQ(keys->private_key.expose().size(), 44u);
  EXPECT_EQ(keys->public_key.size(), 44u);
  auto secret = core::base64_decode(keys->private_key.expose());
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), 32u);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(secret->data()), 32);
  ASSERT_NE(pkey, nullptr);
  unsigned char pub[32];
  size_t len = sizeof pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey, pub, &len), 1);
  EVP_PKEY_free(pkey);
  EXPECT_EQ(core::base64_encode(std::string_view(reinterpret_cast<const char*>(pub), len)), keys->public_key);
  EXPECT_NE(generate_wireguard_keypair()->public_key, keys->public_key);
}

TEST(NodeIdentity, IdsAndSecretsAreFreshAndWellFormed) {
  std::set<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    const std::string id = new_node_id();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 16u);
  auto a = new_token_secret();
  auto b = new_token_secret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->expose().size(), 43u);
  EXPECT_EQ(a->expose().find_first_of("+/="), std::string::npos);
  EXPECT_NE(a->expose(), b->expose());
}

TEST(NodeIdentity, LocalAddressIsNeverTheUnspecifiedOne) {
  auto v4 = detect_local_ip("127.0.0.1");
  ASSERT_TRUE(v4) << v4.error().flat();
  EXPECT_EQ(*v4, "127.0.0.1");
  auto bad = detect_local_ip("not-an-address");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Failed to detect local IP address: not-an-address is not an IP address");
  // An unreachable probe is an error, never "0.0.0.0".
  auto unrouted = detect_local_ip("0.0.0.0");
  if (unrouted) EXPECT_NE(*unrouted, "0.0.0.0");
}

}  // namespace
}  // namespace korvan::cli::node
