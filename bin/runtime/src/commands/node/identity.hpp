#pragma once
// Fresh identities for a node: its id, its WireGuard key pair, the secret of a
// cluster join token, and the address other hosts reach it at.

#include <string>
#include <string_view>

#include "core/src/error.hpp"
#include "core/src/secret.hpp"

namespace korvan::cli::node {

struct WireGuardKeyPair {
  core::Secret private_key;  // standard base64 of 32 bytes
  std::string public_key;    // standard base64 of X25519(private key)
};

// X25519 through OpenSSL, the key texts WireGuard's own tools read.
core::Result<WireGuardKeyPair> generate_wireguard_keypair();

// A random UUID (version 4), 36 lower-case characters with hyphens.
std::string new_node_id();

// URL-safe base64 without padding of 32 bytes from the system's CSPRNG.
core::Result<core::Secret> new_token_secret();

// The local address outgoing traffic to `probe` (an IP literal) would leave
// from, found by connecting a UDP socket, which sends nothing. Fails when
// there is no route or the answer is an unspecified address: a node must
// never advertise 0.0.0.0.
core::Result<std::string> detect_local_ip(std::string_view probe = "8.8.8.8");

}  // namespace korvan::cli::node
