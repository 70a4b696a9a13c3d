#pragma once
// What the node commands and `join` share about talking to a leader's API:
// where requests may go, how values enter a URL and how a refused answer is
// reported.
//
// Credentials (a cluster join token, a deployment key) never travel in clear
// beyond this host: a URL that carries one must be https, or plain http to a
// loopback host (127.0.0.0/8, ::1, "localhost").

#include <string>
#include <string_view>

#include "core/src/error.hpp"

namespace korvan::cli::node {

// The value percent-encoded for one path segment or query value: everything
// but A-Z a-z 0-9 - . _ ~ is escaped, "/" included, and the dot segments "."
// and ".." are escaped too so that no one resolves them away.
std::string url_segment(std::string_view value);

// Succeeds for "https://..." and for "http://" to a loopback host. Otherwise
// the error names the endpoint and what to use instead; `what` says what
// would be sent ("the join token", "the deployment key").
core::Status check_credential_endpoint(std::string_view base_url, std::string_view what);

// The URL a `node join` sends its join request to: always the token's
// `api_endpoint` (host:port), so the token goes only to the leader that made
// it, whatever `leader_addr` (the operator's "host:port", shown in the first
// progress line) names. Its "https://" prefix asks for TLS to that endpoint;
// otherwise http is used, which is allowed only for a loopback leader.
core::Result<std::string> cluster_join_url(std::string_view leader_addr, std::string_view api_endpoint);

// "Join request failed: 404 Not Found - body" and its kin: `what`, ": ", the
// status with its standard reason phrase, " - " and the body.
std::string refused_message(std::string_view what, int status, std::string_view body);

// True for 200..299.
inline bool is_success(int status) { return status >= 200 && status <= 299; }

}  // namespace korvan::cli::node
