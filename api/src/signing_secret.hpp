#pragma once
// Which token-signing secret a server may use on which address.
//
// A token signed with a secret anyone can read (the built-in placeholder, an
// empty text, a short guessable one) is an admin token anyone can mint, so:
//   - no configured secret: the placeholder is used, and the server listens
//     on loopback only. A wildcard bind ("0.0.0.0", "::") is narrowed to the
//     loopback address of its family with the same port; a specific
//     non-loopback address is refused rather than silently moved.
//   - an empty configured secret is refused wherever the server listens.
//   - a bind beyond loopback needs a configured secret of at least
//     `kMinSigningSecretBytes` bytes.
// A local user can still mint tokens for a loopback server that runs on the
// placeholder: loopback narrows who can reach it, not who can sign for it.

#include <cstddef>
#include <optional>
#include <string_view>

#include "api/src/config.hpp"
#include "core/src/error.hpp"
#include "core/src/secret.hpp"

namespace korvan::api {

inline constexpr std::size_t kMinSigningSecretBytes = 32;

// The warning logged whenever a server falls back to the placeholder secret.
inline constexpr std::string_view kDefaultSecretWarning =
    "Using default JWT secret - NOT SAFE FOR PRODUCTION";

// Whether an address is loopback (127.0.0.0/8, ::1, or ::ffff:127.x.y.z).
bool is_loopback_address(const SocketAddress& address);

// What the rule did, so that the caller can log it with its own target.
struct SigningSecretChoice {
  bool default_secret = false;  // no secret was configured: the placeholder is in use
  bool narrowed = false;        // `config.bind` was a wildcard and is now loopback
};

// Sets `config.jwt_secret` from `configured` (the placeholder when absent) and
// may narrow `config.bind` to loopback, following the rule above. Fails, with
// `config` unchanged, on an empty secret, on a short secret with a
// non-loopback bind, and on a specific non-loopback bind without a secret.
core::Result<SigningSecretChoice> apply_signing_secret_rule(
    ApiConfig& config, const std::optional<core::Secret>& configured);

// The check a command that signs tokens makes on a secret it was given:
// an empty secret signs tokens anyone can forge.
core::Status check_signing_secret(const core::Secret& secret);

}  // namespace korvan::api
