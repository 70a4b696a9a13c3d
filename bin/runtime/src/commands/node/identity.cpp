#include "bin/runtime/src/commands/node/identity.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>

#include "core/src/base64.hpp"
#include "core/src/process.hpp"
#include "overlay/src/wireguard.hpp"

namespace korvan::cli::node {

core::Result<WireGuardKeyPair> generate_wireguard_keypair() {
  auto keys = overlay::generate_key_pair();
  if (!keys) return std::move(keys).error().with_context("Failed to generate WireGuard keypair");
  return WireGuardKeyPair{std::move(keys->private_key), std::move(keys->public_key)};
}

std::string new_node_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

core::Result<core::Secret> new_token_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    return core::Error::make("Failed to generate join token secret: no random bytes available");
  core::Secret secret(core::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                          core::Base64Alphabet::UrlSafe, core::Base64Padding::None));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return secret;
}

core::Result<std::string> detect_local_ip(std::string_view probe) {
  const std::string target(probe);
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&remote);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&remote);
  if (::inet_pton(AF_INET, target.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(80);
    remote_len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, target.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(80);
    remote_len = sizeof(sockaddr_in6);
  } else {
    return core::Error::make("Failed to detect local IP address: " + target + " is not an IP address");
  }
  core::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return core::Error::from_errno(errno, "Failed to detect local IP address");
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&remote), remote_len) != 0)
    return core::Error::from_errno(errno, "Failed to detect local IP address");
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return core::Error::from_errno(errno, "Failed to detect local IP address");
  char text[INET6_ADDRSTRLEN] = {};
  bool unspecified = false;
  if (local.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&local);
    unspecified = a->sin_addr.s_addr == htonl(INADDR_ANY);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&local);
    unspecified = IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  if (unspecified)
    return core::Error::make("Failed to detect local IP address: no route gives this host an address");
  return std::string(text);
}

}  // namespace korvan::cli::node
