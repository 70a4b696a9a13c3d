// `korvan tunnel`: `connect` runs the tunnel client in the foreground until
// Ctrl+C; the other subcommands only print what to do through the HTTP API.
// Those whose API call would change something (create, revoke, add, remove)
// fail after their guidance, so a script never takes them for done.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/runtime/src/commands/commands.hpp"
#include "core/src/s3_sigv4.hpp"
#include "core/src/own_strand.hpp"
#include "core/src/json_text.hpp"
#include "observability/src/log.hpp"
#include "tunnel/src/client/agent.hpp"
#include "tunnel/src/config.hpp"
#include "tunnel/src/error.hpp"

namespace korvan::cli {

namespace {

namespace asio = boost::asio;

constexpr auto kTarget = "korvan_runtime::commands::tunnel";
constexpr std::string_view kApi = "http://localhost:3669";

// One line on standard output, flushed: `connect` runs for hours and its
// lines must show as they happen.
void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned decimal number of at most `max`, an optional '+' in front.
// The error's message is the cause shown under the caller's context.
core::Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return core::Error::make("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return core::Error::make("invalid digit found in string");
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return core::Error::make("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// Single-quoted for a POSIX shell, so a printed command line runs as shown
// whatever the user typed into it.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string curl(std::string_view method, std::string_view path) {
  std::string line = "  curl";
  if (!method.empty()) line += " -X " + std::string(method);
  return line + " -H 'Authorization: Bearer <token>' " + shell_quote(std::string(kApi) + std::string(path));
}

core::Error no_effect(std::string_view subcommand) {
  return core::Error::make(std::string(subcommand) + " has no effect in this build");
}

// --- connect ----------------------------------------------------------------

core::Result<tunnel::TunnelServiceConfig> parse_service(const std::string& value) {
  std::vector<std::string_view> parts;
  std::string_view rest = value;
  for (;;) {
    auto colon = rest.find(':');
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() < 2)
    return core::Error::make("Invalid service format '" + value + "'. Expected name:local_port[:remote_port]");
  tunnel::TunnelServiceConfig service;
  service.name = std::string(parts[0]);
  auto local = parse_unsigned(parts[1], 65535);
  if (!local) return std::move(local).error().with_context("Invalid local port in '" + value + "'");
  service.local_port = static_cast<std::uint16_t>(*local);
  if (parts.size() > 2) {
    auto remote = parse_unsigned(parts[2], 65535);
    if (!remote) return std::move(remote).error().with_context("Invalid remote port in '" + value + "'");
    service.remote_port = static_cast<std::uint16_t>(*remote);
  }
  service.protocol = tunnel::TunnelServiceProtocol::Tcp;
  return service;
}

// "-" reads the token from standard input (its first line), so it need not
// stand in the process list.
core::Secret read_token(const core::Secret& given) {
  if (given.expose() != "-") return given;
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return core::Secret(std::move(line));
}

[[noreturn]] void fatal(const char* what, const boost::system::error_code& ec) {
  std::fprintf(stderr, "%s: %s\n", what, ec.message().c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

core::Task<void> wait_for_ctrl_c(std::shared_ptr<asio::signal_set> signals) {
  auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) {
    // The client ended first; this wait is being abandoned.
    co_return;
  }
  if (ec) fatal("Failed to install Ctrl+C handler", ec);
}

core::Task<core::Status> connect(const TunnelConnectArgs& args) {
  std::string services_field;
  for (std::size_t i = 0; i < args.services.size(); ++i) services_field += (i ? "," : "") + args.services[i];
  KORVAN_INFO(kTarget, "Connecting to tunnel server", {{"server", args.server}, {"services", services_field}});
  if (args.server.rfind("ws://", 0) != 0 && args.server.rfind("wss://", 0) != 0)
    co_return core::Error::make("Server URL must start with ws:// or wss://");
  std::vector<tunnel::TunnelServiceConfig> services;
  for (const auto& value : args.services) services.push_back(KORVAN_CO_TRY(parse_service(value)));
  if (services.empty()) co_return core::Error::make("At least one service must be specified with --service");

  auto config = tunnel::TunnelAgentConfig::make(args.server, read_token(args.token));
  for (auto& service : services) config = std::move(config).with_service(std::move(service));
  if (auto valid = config.validate(); !valid)
    co_return core::Error::make("Invalid configuration: " + valid.error().message());

  say("Connecting to tunnel server: " + args.server);
  say("Services to expose:");
  for (const auto& s : config.services) {
    std::string remote = s.remote_port ? std::to_string(s.remote_port) : "(auto)";
    say("  - " + s.name + ": " + std::to_string(s.local_port) + " -> " + remote);
  }
  say("");
  auto agent = tunnel::TunnelAgent::create(std::move(config));
  say("Establishing connection... Press Ctrl+C to disconnect.");

  auto signals = std::make_shared<asio::signal_set>(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (ec) fatal("Failed to install Ctrl+C handler", ec);

  // Whichever ends first decides; the other is cancelled (the client's
  // connection closes with it).
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await core::on_own_strand(agent->run() || wait_for_ctrl_c(signals));
  if (first.index() == 0) {
    auto& result = std::get<0>(first);
    if (result) {
      say("Tunnel disconnected gracefully.");
      co_return core::ok();
    }
    say("Tunnel error: " + result.error().message());
    co_return std::move(result).error();
  }
  say("");
  say("Shutting down...");
  agent->stop();
  say("Disconnected.");
  co_return core::ok();
}

// --- guidance-only subcommands -----------------------------------------------

core::Status create(const TunnelCreateArgs& args) {
  KORVAN_INFO(kTarget, "Creating tunnel token", {{"name", args.name}, {"ttl_hours", args.ttl_hours}});
  // A token made here would be known to no server: reporting it as created
  // would be success for nothing.
  say("Tunnel tokens are issued by the tunnel server's API; nothing was created.");
  return no_effect("create");
}

core::Status list(const TunnelListArgs& args) {
  KORVAN_INFO(kTarget, "Listing tunnels", {{"output", args.output}});
  say("Tunnel List");
  say("===========");
  say("");
  say("[No tunnels configured - use the API to manage tunnels]");
  say("");
  say("To list tunnels via API:");
  say(curl("", "/api/v1/tunnels"));
  return core::ok();
}

core::Status revoke(const TunnelRevokeArgs& args) {
  KORVAN_INFO(kTarget, "Revoking tunnel", {{"id", args.id}});
  say("Revoking tunnel: " + args.id);
  say("");
  say("To revoke via API:");
  say(curl("DELETE", "/api/v1/tunnels/" + core::uri_encode(args.id, true)));
  KORVAN_WARN(kTarget, "Note: Use the API for actual tunnel revocation.");
  return no_effect("revoke");
}

core::Status add(const TunnelAddArgs& args) {
  KORVAN_INFO(kTarget, "Adding node-to-node tunnel",
              {{"name", args.name},
               {"from", args.from},
               {"to", args.to},
               {"local_port", args.local_port},
               {"remote_port", args.remote_port},
               {"expose", args.expose}});
  if (args.expose != "public" && args.expose != "internal")
    return core::Error::make("Expose must be 'public' or 'internal'");
  say("Creating node-to-node tunnel: " + args.name);
  say("  From: " + args.from + " (port " + std::to_string(args.local_port) + ")");
  say("  To: " + args.to + " (port " + std::to_string(args.remote_port) + ")");
  say("  Expose: " + args.expose);
  say("");
  say("To create via API:");
  std::string body = "{\"name\":";
  core::append_json_string(body, args.name);
  body += ",\"from_node\":";
  core::append_json_string(body, args.from);
  body += ",\"to_node\":";
  core::append_json_string(body, args.to);
  body += ",\"local_port\":" + std::to_string(args.local_port);
  body += ",\"remote_port\":" + std::to_string(args.remote_port);
  body += ",\"expose\":";
  core::append_json_string(body, args.expose);
  body += "}";
  say(curl("POST", "/api/v1/tunnels/node") + " \\");
  say("    -H 'Content-Type: application/json' \\");
  say("    -d " + shell_quote(body));
  KORVAN_WARN(kTarget, "Note: Use the API for actual tunnel creation.");
  return no_effect("add");
}

core::Status remove(const TunnelRemoveArgs& args) {
  KORVAN_INFO(kTarget, "Removing node-to-node tunnel", {{"name", args.name}});
  say("Removing node-to-node tunnel: " + args.name);
  say("");
  say("To remove via API:");
  say(curl("DELETE", "/api/v1/tunnels/node/" + core::uri_encode(args.name, true)));
  KORVAN_WARN(kTarget, "Note: Use the API for actual tunnel removal.");
  return no_effect("remove");
}

core::Status status(const TunnelStatusArgs& args) {
  KORVAN_INFO(kTarget, "Getting tunnel status", {{"id", args.id.value_or("")}});
  if (!args.id) {
    say("All Tunnel Status");
    say("=================");
    say("");
    say("[Use the API to list tunnel status]");
    say("");
    say("To list all tunnels via API:");
    say(curl("", "/api/v1/tunnels"));
  } else {
    std::string heading = "Tunnel Status: " + *args.id;
    say(heading);
    say(std::string(heading.size(), '='));
    say("");
    say("To get status via API:");
    say(curl("", "/api/v1/tunnels/" + core::uri_encode(*args.id, true) + "/status"));
  }
  KORVAN_WARN(kTarget, "Note: Use the API for actual tunnel status.");
  return core::ok();
}

// Checks a time-to-live: whole seconds, or a whole number followed by h, m
// or s. The value is only checked.
core::Status check_ttl(const std::string& ttl) {
  std::string_view trimmed = trim(ttl);
  if (parse_unsigned(trimmed, UINT64_MAX)) return core::ok();
  char unit = trimmed.empty() ? '\0' : trimmed.back();
  if (unit != 'h' && unit != 'm' && unit != 's')
    return core::Error::make("Invalid duration format: " + std::string(trimmed) +
                             ". Use formats like: 1h, 30m, 3600s");
  std::string_view number = trimmed.substr(0, trimmed.size() - 1);
  auto parsed = parse_unsigned(trim(number), UINT64_MAX);
  if (!parsed) return std::move(parsed).error().with_context("Invalid duration number: " + std::string(number));
  return core::ok();
}

core::Status access(const TunnelAccessArgs& args) {
  KORVAN_INFO(kTarget, "Requesting access to tunneled service",
              {{"endpoint", args.endpoint},
               {"local_port", args.local_port ? std::to_string(*args.local_port) : std::string()},
               {"ttl", args.ttl}});
  KORVAN_TRY(check_ttl(args.ttl));
  std::string port = args.local_port && *args.local_port ? std::to_string(*args.local_port) : "auto-assign";
  say("Requesting temporary access to: " + args.endpoint);
  say("  Local port: " + port);
  say("  TTL: " + args.ttl);
  say("");
  say("[Access functionality requires API integration]");
  say("");
  say("Once implemented, you would connect to:");
  say("  localhost:" + port + " -> " + args.endpoint);
  say("");
  say("The connection will automatically close after " + args.ttl + ".");
  return core::ok();
}

}  // namespace

core::Task<core::Status> run_tunnel(const TunnelCommands& args, const Cli& cli) {
  if (auto* c = std::get_if<TunnelConnectArgs>(&args)) co_return co_await connect(*c);
  co_return std::visit(
      [](const auto& a) -> core::Status {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, TunnelCreateArgs>) return create(a);
        else if constexpr (std::is_same_v<A, TunnelListArgs>) return list(a);
        else if constexpr (std::is_same_v<A, TunnelRevokeArgs>) return revoke(a);
        else if constexpr (std::is_same_v<A, TunnelAddArgs>) return add(a);
        else if constexpr (std::is_same_v<A, TunnelRemoveArgs>) return remove(a);
        else if constexpr (std::is_same_v<A, TunnelStatusArgs>) return status(a);
        else if constexpr (std::is_same_v<A, TunnelAccessArgs>) return access(a);
        else return core::ok();  // connect, handled above
      },
      args);
}

}  // namespace korvan::cli
