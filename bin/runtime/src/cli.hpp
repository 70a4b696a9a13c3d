#pragma once
// The parsed command line as plain records: `Cli` with the global options and
// exactly one `Commands` value. Built once at start-up by the parser
// (parser.hpp), read-only afterwards and moved whole into the dispatcher.
//
// Field names are the argument identifiers of the command-line definitions
// (command_defs.cpp). Tokens, passwords and signing secrets are core::Secret so
// that printing a record never shows them.
//
// Cheap to include: std and core only, no parser.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/secret.hpp"

namespace korvan::cli {

// Container back-end chosen with the global `--runtime`.
enum class RuntimeKind { Auto, Docker, Oci, Wasm };

// "Auto", "Docker", "Oci": the variant's name, as `status` prints it.
std::string_view runtime_kind_name(RuntimeKind kind);
// Exact, case-sensitive match of "auto", "docker", "oci".
std::optional<RuntimeKind> parse_runtime_kind(std::string_view text);

// How long the deploy handlers stay in the foreground (chosen by the
// dispatcher from `--background` and `--detach`).
enum class DeployMode { Foreground, Background, Detach };
std::string_view deploy_mode_name(DeployMode mode);

// --- workload commands -------------------------------------------------------

struct DeployArgs {
  std::optional<std::filesystem::path> spec_path;
  bool dry_run = false;
  bool operator==(const DeployArgs&) const = default;
};

struct JoinArgs {
  core::Secret token;
  std::optional<std::string> spec_dir;
  std::optional<std::string> service;
  std::uint32_t replicas = 1;
  bool operator==(const JoinArgs&) const = default;
};

struct ServeArgs {
  std::string bind;
  std::optional<core::Secret> jwt_secret;
  bool no_swagger = false;
  bool operator==(const ServeArgs&) const = default;
};

struct StatusArgs {
  bool operator==(const StatusArgs&) const = default;
};

struct ValidateArgs {
  std::optional<std::filesystem::path> spec_path;
  bool operator==(const ValidateArgs&) const = default;
};

struct LogsArgs {
  std::string deployment;
  std::string service;
  std::uint32_t lines = 100;
  bool follow = false;
  std::optional<std::string> instance;
  bool operator==(const LogsArgs&) const = default;
};

struct StopArgs {
  std::string deployment;
  std::optional<std::string> service;
  bool force = false;
  std::uint64_t timeout = 30;  // seconds
  bool operator==(const StopArgs&) const = default;
};

struct UpArgs {
  std::optional<std::filesystem::path> spec_path;
  bool operator==(const UpArgs&) const = default;
};

struct DownArgs {
  std::optional<std::string> deployment;
  bool operator==(const DownArgs&) const = default;
};

// --- build and image commands --------------------------------------------------

struct BuildArgs {
  std::filesystem::path context;
  std::optional<std::filesystem::path> file;
  std::optional<std::filesystem::path> kimagefile;
  std::vector<std::string> tags;
  std::optional<std::string> runtime;  // runtime template name, not the back-end
  bool runtime_auto = false;
  std::vector<std::string> build_args;
  std::optional<std::string> target;
  bool no_cache = false;
  bool push = false;
  bool no_tui = false;  // also set by the global --no-tui
  bool verbose_build = false;
  bool operator==(const BuildArgs&) const = default;
};

struct RuntimesArgs {
  bool operator==(const RuntimesArgs&) const = default;
};

struct ExportArgs {
  std::string image;
  std::filesystem::path output;
  bool gzip = false;
  bool operator==(const ExportArgs&) const = default;
};

struct ImportArgs {
  std::filesystem::path input;
  std::optional<std::string> tag;
  bool operator==(const ImportArgs&) const = default;
};

struct PullArgs {
  std::string image;
  bool operator==(const PullArgs&) const = default;
};

struct WasmBuildArgs {
  std::filesystem::path context;
  std::optional<std::string> language;
  std::string target;
  std::optional<std::filesystem::path> output;
  bool optimize = false;
  std::optional<std::filesystem::path> wit;
  bool operator==(const WasmBuildArgs&) const = default;
};

struct WasmExportArgs {
  std::filesystem::path wasm_file;
  std::string name;
  std::optional<std::filesystem::path> output;
  bool operator==(const WasmExportArgs&) const = default;
};

struct WasmPushArgs {
  std::filesystem::path wasm_file;
  std::string reference;
  std::optional<std::string> username;
  std::optional<core::Secret> password;
  bool operator==(const WasmPushArgs&) const = default;
};

struct WasmValidateArgs {
  std::filesystem::path wasm_file;
  bool operator==(const WasmValidateArgs&) const = default;
};

struct WasmInfoArgs {
  std::filesystem::path wasm_file;
  bool operator==(const WasmInfoArgs&) const = default;
};

// Subcommands of `wasm`, in declaration order.
using WasmCommands =
    std::variant<WasmBuildArgs, WasmExportArgs, WasmPushArgs, WasmValidateArgs, WasmInfoArgs>;

// --- token, spec, manager ------------------------------------------------------

struct TokenCreateArgs {
  std::string subject;
  std::optional<core::Secret> secret;
  std::uint64_t hours = 24;
  std::string roles;  // comma-separated; the token command splits it
  bool quiet = false;
  bool operator==(const TokenCreateArgs&) const = default;
};

struct TokenDecodeArgs {
  core::Secret token;
  bool json = false;
  bool operator==(const TokenDecodeArgs&) const = default;
};

struct TokenInfoArgs {
  bool operator==(const TokenInfoArgs&) const = default;
};

using TokenCommands = std::variant<TokenCreateArgs, TokenDecodeArgs, TokenInfoArgs>;

struct SpecDumpArgs {
  std::filesystem::path spec;
  std::string format;  // free text; the dump command interprets it
  bool operator==(const SpecDumpArgs&) const = default;
};

using SpecCommands = std::variant<SpecDumpArgs>;

struct ManagerInitArgs {
  std::filesystem::path output;
  std::uint16_t port = 3000;
  bool deploy = false;
  std::optional<std::string> version;
  bool force = false;  // overwrite an existing spec file
  bool operator==(const ManagerInitArgs&) const = default;
};

struct ManagerStatusArgs {
  bool operator==(const ManagerStatusArgs&) const = default;
};

struct ManagerStopArgs {
  bool force = false;
  bool operator==(const ManagerStopArgs&) const = default;
};

using ManagerCommands = std::variant<ManagerInitArgs, ManagerStatusArgs, ManagerStopArgs>;

// --- tunnel ----------------------------------------------------------------------

struct TunnelCreateArgs {
  std::string name;
  std::optional<std::string> services;  // comma-separated, one text
  std::uint64_t ttl_hours = 24;
  bool operator==(const TunnelCreateArgs&) const = default;
};

struct TunnelListArgs {
  std::string output;
  bool operator==(const TunnelListArgs&) const = default;
};

struct TunnelRevokeArgs {
  std::string id;
  bool operator==(const TunnelRevokeArgs&) const = default;
};

struct TunnelConnectArgs {
  std::string server;
  core::Secret token;
  std::vector<std::string> services;  // name:local_port[:remote_port], unchecked here
  bool operator==(const TunnelConnectArgs&) const = default;
};

struct TunnelAddArgs {
  std::string name;
  std::string from;
  std::string to;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::string expose;
  bool operator==(const TunnelAddArgs&) const = default;
};

struct TunnelRemoveArgs {
  std::string name;
  bool operator==(const TunnelRemoveArgs&) const = default;
};

struct TunnelStatusArgs {
  std::optional<std::string> id;
  bool operator==(const TunnelStatusArgs&) const = default;
};

struct TunnelAccessArgs {
  std::string endpoint;
  std::optional<std::uint16_t> local_port;
  std::string ttl;
  bool operator==(const TunnelAccessArgs&) const = default;
};

using TunnelCommands =
    std::variant<TunnelCreateArgs, TunnelListArgs, TunnelRevokeArgs, TunnelConnectArgs,
                 TunnelAddArgs, TunnelRemoveArgs, TunnelStatusArgs, TunnelAccessArgs>;

// --- node --------------------------------------------------------------------------

struct NodeInitArgs {
  std::string advertise_addr;
  std::uint16_t api_port = 3669;
  std::uint16_t raft_port = 9000;
  std::uint16_t overlay_port = 51820;
  std::filesystem::path data_dir;
  std::string overlay_cidr;
  bool operator==(const NodeInitArgs&) const = default;
};

struct NodeJoinArgs {
  std::string leader_addr;
  core::Secret token;
  std::string advertise_addr;
  std::string mode;
  std::vector<std::string> services;
  bool operator==(const NodeJoinArgs&) const = default;
};

struct NodeListArgs {
  std::string output;
  bool operator==(const NodeListArgs&) const = default;
};

struct NodeStatusArgs {
  std::optional<std::string> node_id;
  bool operator==(const NodeStatusArgs&) const = default;
};

struct NodeRemoveArgs {
  std::string node_id;
  bool force = false;
  bool operator==(const NodeRemoveArgs&) const = default;
};

struct NodeSetModeArgs {
  std::string node_id;
  std::string mode;
  std::vector<std::string> services;
  bool operator==(const NodeSetModeArgs&) const = default;
};

struct NodeLabelArgs {
  std::string node_id;
  std::string label;
  bool operator==(const NodeLabelArgs&) const = default;
};

struct NodeGenerateJoinTokenArgs {
  std::optional<std::string> deployment;
  std::optional<std::string> api;
  std::optional<std::string> service;
  std::filesystem::path data_dir;
  bool operator==(const NodeGenerateJoinTokenArgs&) const = default;
};

using NodeCommands =
    std::variant<NodeInitArgs, NodeJoinArgs, NodeListArgs, NodeStatusArgs, NodeRemoveArgs,
                 NodeSetModeArgs, NodeLabelArgs, NodeGenerateJoinTokenArgs>;

// --- the whole command line -----------------------------------------------------------

// One alternative per top-level command, in the order the help lists them.
using Commands =
    std::variant<DeployArgs, JoinArgs, ServeArgs, StatusArgs, ValidateArgs, LogsArgs, StopArgs,
                 UpArgs, DownArgs, BuildArgs, RuntimesArgs, TokenCommands, SpecCommands,
                 NodeCommands, ExportArgs, ImportArgs, WasmCommands, TunnelCommands,
                 ManagerCommands, PullArgs>;

inline constexpr std::string_view kDefaultStateDir = "/var/lib/korvan/containers";

struct Cli {
  RuntimeKind runtime = RuntimeKind::Auto;
  std::filesystem::path state_dir{std::string(kDefaultStateDir)};
  std::uint8_t verbose = 0;
  bool background = false;
  bool detach = false;
  bool no_tui = false;
  bool host_network = false;
  Commands command;
  bool operator==(const Cli&) const = default;
};

}  // namespace korvan::cli

namespace korvan::cli {

// The command's name as typed, with the subcommand for groups: "deploy",
// "wasm build", "node set-mode".
std::string command_path(const Commands& command);

}  // namespace korvan::cli
