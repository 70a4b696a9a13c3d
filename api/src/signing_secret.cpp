#include "api/src/signing_secret.hpp"

#include <arpa/inet.h>

#include <string>

namespace korvan::api {

namespace {

bool is_wildcard(const SocketAddress& a) { return a.ip == "0.0.0.0" || a.ip == "::"; }

}  // namespace

bool is_loopback_address(const SocketAddress& address) {
  if (!address.is_v6) {
    in_addr a4{};
    if (inet_pton(AF_INET, address.ip.c_str(), &a4) != 1) return false;
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, address.ip.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

core::Status check_signing_secret(const core::Secret& secret) {
  if (secret.empty()) {
    return core::Error::make("the token-signing secret is empty: anyone could forge tokens signed with it");
  }
  return core::ok();
}

core::Result<SigningSecretChoice> apply_signing_secret_rule(
    ApiConfig& config, const std::optional<core::Secret>& configured) {
  SigningSecretChoice choice;
  if (configured) {
    KORVAN_TRY(check_signing_secret(*configured));
    if (!is_loopback_address(config.bind) && configured->expose().size() < kMinSigningSecretBytes) {
      return core::Error::make("a token-signing secret of at least " +
                               std::to_string(kMinSigningSecretBytes) + " bytes is needed to listen on " +
                               config.bind.to_string() + " (the one given has " +
                               std::to_string(configured->expose().size()) + ")");
    }
    config.jwt_secret = *configured;
    return choice;
  }
  if (!is_loopback_address(config.bind)) {
    if (!is_wildcard(config.bind)) {
      return core::Error::make("no token-signing secret is configured: listening on " +
                               config.bind.to_string() + " needs one of at least " +
                               std::to_string(kMinSigningSecretBytes) + " bytes");
    }
    config.bind.ip = config.bind.is_v6 ? "::1" : "127.0.0.1";
    choice.narrowed = true;
  }
  config.jwt_secret = core::Secret(std::string(kDefaultJwtSecret));
  choice.default_secret = true;
  return choice;
}

}  // namespace korvan::api
