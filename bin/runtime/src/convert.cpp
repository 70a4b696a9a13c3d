#include "bin/runtime/src/convert.hpp"

#include <algorithm>
#include <limits>

#include "bin/runtime/src/errors.hpp"

namespace korvan::cli {

namespace {

core::Error missing(std::string_view id) {
  return core::Error::make("the following required argument was not provided: " + std::string(id),
                           Errc::MissingArgument);
}

core::Error missing_subcommand() {
  return core::Error::make("a subcommand is required but one was not provided",
                           Errc::MissingSubcommand);
}

core::Error unknown_subcommand(std::string_view name) {
  return core::Error::make("the subcommand '" + std::string(name) + "' wasn't recognized",
                           Errc::UnknownSubcommand);
}

// Reads the fields of one record from a parse result, by identifier. A value of
// the wrong type means the definition and the record disagree; it is reported
// like a missing value, naming the field.
class Fields {
 public:
  explicit Fields(ArgMatches& m) : m_(m) {}

  core::Result<std::string> text(std::string_view id) {
    auto v = KORVAN_TRY(single(id));
    if (!v) return missing(id);
    return std::move(*v);
  }
  core::Result<std::optional<std::string>> opt_text(std::string_view id) { return single(id); }

  core::Result<std::filesystem::path> path(std::string_view id) {
    return std::filesystem::path(KORVAN_TRY(text(id)));
  }
  core::Result<std::optional<std::filesystem::path>> opt_path(std::string_view id) {
    auto v = KORVAN_TRY(single(id));
    if (!v) return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(std::move(*v));
  }

  core::Result<core::Secret> secret(std::string_view id) { return core::Secret(KORVAN_TRY(text(id))); }
  core::Result<std::optional<core::Secret>> opt_secret(std::string_view id) {
    auto v = KORVAN_TRY(single(id));
    if (!v) return std::optional<core::Secret>();
    return std::optional<core::Secret>(core::Secret(std::move(*v)));
  }

  core::Result<bool> flag(std::string_view id) {
    auto values = m_.take(id);
    if (!values || values->size() != 1) return missing(id);
    const bool* b = std::get_if<bool>(&values->front());
    if (!b) return missing(id);
    return *b;
  }

  template <class U>
  core::Result<U> number(std::string_view id) {
    auto v = KORVAN_TRY(opt_number<U>(id));
    if (!v) return missing(id);
    return *v;
  }
  template <class U>
  core::Result<std::optional<U>> opt_number(std::string_view id) {
    auto values = m_.take(id);
    if (!values) return std::optional<U>();
    if (values->size() != 1) return missing(id);
    const std::uint64_t* n = std::get_if<std::uint64_t>(&values->front());
    if (!n || *n > std::numeric_limits<U>::max()) return missing(id);
    return std::optional<U>(static_cast<U>(*n));
  }

  core::Result<std::vector<std::string>> list(std::string_view id) {
    std::vector<std::string> out;
    auto values = m_.take(id);
    if (!values) return out;
    for (auto& v : *values) {
      auto* s = std::get_if<std::string>(&v);
      if (!s) return missing(id);
      out.push_back(std::move(*s));
    }
    return out;
  }

 private:
  core::Result<std::optional<std::string>> single(std::string_view id) {
    auto values = m_.take(id);
    if (!values) return std::optional<std::string>();
    if (values->size() != 1) return missing(id);
    auto* s = std::get_if<std::string>(&values->front());
    if (!s) return missing(id);
    return std::optional<std::string>(std::move(*s));
  }

  ArgMatches& m_;
};

// Runs `convert` on the chosen subcommand of a group, after checking its name
// against the group's names in declaration order.
template <class Out, class Convert>
core::Result<Out> convert_group(ArgMatches& matches, std::initializer_list<std::string_view> names,
                                Convert convert) {
  auto sub = matches.take_subcommand();
  if (!sub) return missing_subcommand();
  auto it = std::find(names.begin(), names.end(), sub->first);
  if (it == names.end()) return unknown_subcommand(sub->first);
  Fields f(sub->second);
  return convert(it - names.begin(), f);
}

core::Result<Commands> command_from(const std::string& name, ArgMatches& m) {
  Fields f(m);
  if (name == "deploy") {
    DeployArgs a;
    a.spec_path = KORVAN_TRY(f.opt_path("spec_path"));
    a.dry_run = KORVAN_TRY(f.flag("dry_run"));
    return Commands(std::move(a));
  }
  if (name == "join") {
    JoinArgs a;
    a.token = KORVAN_TRY(f.secret("token"));
    a.spec_dir = KORVAN_TRY(f.opt_text("spec_dir"));
    a.service = KORVAN_TRY(f.opt_text("service"));
    a.replicas = KORVAN_TRY(f.number<std::uint32_t>("replicas"));
    return Commands(std::move(a));
  }
  if (name == "serve") {
    ServeArgs a;
    a.bind = KORVAN_TRY(f.text("bind"));
    a.jwt_secret = KORVAN_TRY(f.opt_secret("jwt_secret"));
    a.no_swagger = KORVAN_TRY(f.flag("no_swagger"));
    return Commands(std::move(a));
  }
  if (name == "status") return Commands(StatusArgs{});
  if (name == "validate") {
    ValidateArgs a;
    a.spec_path = KORVAN_TRY(f.opt_path("spec_path"));
    return Commands(std::move(a));
  }
  if (name == "logs") {
    LogsArgs a;
    a.deployment = KORVAN_TRY(f.text("deployment"));
    a.service = KORVAN_TRY(f.text("service"));
    a.lines = KORVAN_TRY(f.number<std::uint32_t>("lines"));
    a.follow = KORVAN_TRY(f.flag("follow"));
    a.instance = KORVAN_TRY(f.opt_text("instance"));
    return Commands(std::move(a));
  }
  if (name == "stop") {
    StopArgs a;
    a.deployment = KORVAN_TRY(f.text("deployment"));
    a.service = KORVAN_TRY(f.opt_text("service"));
    a.force = KORVAN_TRY(f.flag("force"));
    a.timeout = KORVAN_TRY(f.number<std::uint64_t>("timeout"));
    return Commands(std::move(a));
  }
  if (name == "up") {
    UpArgs a;
    a.spec_path = KORVAN_TRY(f.opt_path("spec_path"));
    return Commands(std::move(a));
  }
  if (name == "down") {
    DownArgs a;
    a.deployment = KORVAN_TRY(f.opt_text("deployment"));
    return Commands(std::move(a));
  }
  if (name == "build") {
    BuildArgs a;
    a.context = KORVAN_TRY(f.path("context"));
    a.file = KORVAN_TRY(f.opt_path("file"));
    a.kimagefile = KORVAN_TRY(f.opt_path("kimagefile"));
    a.tags = KORVAN_TRY(f.list("tags"));
    a.runtime = KORVAN_TRY(f.opt_text("runtime"));
    a.runtime_auto = KORVAN_TRY(f.flag("runtime_auto"));
    a.build_args = KORVAN_TRY(f.list("build_args"));
    a.target = KORVAN_TRY(f.opt_text("target"));
    a.no_cache = KORVAN_TRY(f.flag("no_cache"));
    a.push = KORVAN_TRY(f.flag("push"));
    a.no_tui = KORVAN_TRY(f.flag("no_tui"));
    a.verbose_build = KORVAN_TRY(f.flag("verbose_build"));
    return Commands(std::move(a));
  }
  if (name == "runtimes") return Commands(RuntimesArgs{});
  if (name == "token") return Commands(KORVAN_TRY(token_command_from_matches(m)));
  if (name == "spec") return Commands(KORVAN_TRY(spec_command_from_matches(m)));
  if (name == "node") return Commands(KORVAN_TRY(node_command_from_matches(m)));
  if (name == "export") {
    ExportArgs a;
    a.image = KORVAN_TRY(f.text("image"));
    a.output = KORVAN_TRY(f.path("output"));
    a.gzip = KORVAN_TRY(f.flag("gzip"));
    return Commands(std::move(a));
  }
  if (name == "import") {
    ImportArgs a;
    a.input = KORVAN_TRY(f.path("input"));
    a.tag = KORVAN_TRY(f.opt_text("tag"));
    return Commands(std::move(a));
  }
  if (name == "wasm") return Commands(KORVAN_TRY(wasm_command_from_matches(m)));
  if (name == "tunnel") return Commands(KORVAN_TRY(tunnel_command_from_matches(m)));
  if (name == "manager") return Commands(KORVAN_TRY(manager_command_from_matches(m)));
  if (name == "pull") {
    PullArgs a;
    a.image = KORVAN_TRY(f.text("image"));
    return Commands(std::move(a));
  }
  return unknown_subcommand(name);
}

}  // namespace

core::Result<Cli> cli_from_matches(ArgMatches& matches) {
  Fields f(matches);
  Cli cli;
  std::string runtime = KORVAN_TRY(f.text("runtime"));
  auto kind = parse_runtime_kind(runtime);
  if (!kind) return missing("runtime");
  cli.runtime = *kind;
  cli.state_dir = KORVAN_TRY(f.path("state_dir"));
  // Each -v adds one; the count saturates rather than wrapping.
  cli.verbose = static_cast<std::uint8_t>(
      std::min<std::uint64_t>(KORVAN_TRY(f.number<std::uint64_t>("verbose")), 255));
  cli.background = KORVAN_TRY(f.flag("background"));
  cli.detach = KORVAN_TRY(f.flag("detach"));
  cli.no_tui = KORVAN_TRY(f.flag("no_tui"));
  cli.host_network = KORVAN_TRY(f.flag("host_network"));
  auto sub = matches.take_subcommand();
  if (!sub) return missing_subcommand();
  cli.command = KORVAN_TRY(command_from(sub->first, sub->second));
  return cli;
}

core::Result<WasmCommands> wasm_command_from_matches(ArgMatches& matches) {
  return convert_group<WasmCommands>(
      matches, {"build", "export", "push", "validate", "info"},
      [](std::ptrdiff_t i, Fields& f) -> core::Result<WasmCommands> {
        switch (i) {
          case 0: {
            WasmBuildArgs a;
            a.context = KORVAN_TRY(f.path("context"));
            a.language = KORVAN_TRY(f.opt_text("language"));
            a.target = KORVAN_TRY(f.text("target"));
            a.output = KORVAN_TRY(f.opt_path("output"));
            a.optimize = KORVAN_TRY(f.flag("optimize"));
            a.wit = KORVAN_TRY(f.opt_path("wit"));
            return WasmCommands(std::move(a));
          }
          case 1: {
            WasmExportArgs a;
            a.wasm_file = KORVAN_TRY(f.path("wasm_file"));
            a.name = KORVAN_TRY(f.text("name"));
            a.output = KORVAN_TRY(f.opt_path("output"));
            return WasmCommands(std::move(a));
          }
          case 2: {
            WasmPushArgs a;
            a.wasm_file = KORVAN_TRY(f.path("wasm_file"));
            a.reference = KORVAN_TRY(f.text("reference"));
            a.username = KORVAN_TRY(f.opt_text("username"));
            a.password = KORVAN_TRY(f.opt_secret("password"));
            return WasmCommands(std::move(a));
          }
          case 3:
            return WasmCommands(WasmValidateArgs{KORVAN_TRY(f.path("wasm_file"))});
          default:
            return WasmCommands(WasmInfoArgs{KORVAN_TRY(f.path("wasm_file"))});
        }
      });
}

core::Result<SpecCommands> spec_command_from_matches(ArgMatches& matches) {
  return convert_group<SpecCommands>(matches, {"dump"},
                                     [](std::ptrdiff_t, Fields& f) -> core::Result<SpecCommands> {
                                       SpecDumpArgs a;
                                       a.spec = KORVAN_TRY(f.path("spec"));
                                       a.format = KORVAN_TRY(f.text("format"));
                                       return SpecCommands(std::move(a));
                                     });
}

core::Result<NodeCommands> node_command_from_matches(ArgMatches& matches) {
  return convert_group<NodeCommands>(
      matches,
      {"init", "join", "list", "status", "remove", "set-mode", "label", "generate-join-token"},
      [](std::ptrdiff_t i, Fields& f) -> core::Result<NodeCommands> {
        switch (i) {
          case 0: {
            NodeInitArgs a;
            a.advertise_addr = KORVAN_TRY(f.text("advertise_addr"));
            a.api_port = KORVAN_TRY(f.number<std::uint16_t>("api_port"));
            a.raft_port = KORVAN_TRY(f.number<std::uint16_t>("raft_port"));
            a.overlay_port = KORVAN_TRY(f.number<std::uint16_t>("overlay_port"));
            a.data_dir = KORVAN_TRY(f.path("data_dir"));
            a.overlay_cidr = KORVAN_TRY(f.text("overlay_cidr"));
            return NodeCommands(std::move(a));
          }
          case 1: {
            NodeJoinArgs a;
            a.leader_addr = KORVAN_TRY(f.text("leader_addr"));
            a.token = KORVAN_TRY(f.secret("token"));
            a.advertise_addr = KORVAN_TRY(f.text("advertise_addr"));
            a.mode = KORVAN_TRY(f.text("mode"));
            a.services = KORVAN_TRY(f.list("services"));
            return NodeCommands(std::move(a));
          }
          case 2:
            return NodeCommands(NodeListArgs{KORVAN_TRY(f.text("output"))});
          case 3:
            return NodeCommands(NodeStatusArgs{KORVAN_TRY(f.opt_text("node_id"))});
          case 4: {
            NodeRemoveArgs a;
            a.node_id = KORVAN_TRY(f.text("node_id"));
            a.force = KORVAN_TRY(f.flag("force"));
            return NodeCommands(std::move(a));
          }
          case 5: {
            NodeSetModeArgs a;
            a.node_id = KORVAN_TRY(f.text("node_id"));
            a.mode = KORVAN_TRY(f.text("mode"));
            a.services = KORVAN_TRY(f.list("services"));
            return NodeCommands(std::move(a));
          }
          case 6: {
            NodeLabelArgs a;
            a.node_id = KORVAN_TRY(f.text("node_id"));
            a.label = KORVAN_TRY(f.text("label"));
            return NodeCommands(std::move(a));
          }
          default: {
            NodeGenerateJoinTokenArgs a;
            a.deployment = KORVAN_TRY(f.opt_text("deployment"));
            a.api = KORVAN_TRY(f.opt_text("api"));
            a.service = KORVAN_TRY(f.opt_text("service"));
            a.data_dir = KORVAN_TRY(f.path("data_dir"));
            return NodeCommands(std::move(a));
          }
        }
      });
}

core::Result<TunnelCommands> tunnel_command_from_matches(ArgMatches& matches) {
  return convert_group<TunnelCommands>(
      matches, {"create", "list", "revoke", "connect", "add", "remove", "status", "access"},
      [](std::ptrdiff_t i, Fields& f) -> core::Result<TunnelCommands> {
        switch (i) {
          case 0: {
            TunnelCreateArgs a;
            a.name = KORVAN_TRY(f.text("name"));
            a.services = KORVAN_TRY(f.opt_text("services"));
            a.ttl_hours = KORVAN_TRY(f.number<std::uint64_t>("ttl_hours"));
            return TunnelCommands(std::move(a));
          }
          case 1:
            return TunnelCommands(TunnelListArgs{KORVAN_TRY(f.text("output"))});
          case 2:
            return TunnelCommands(TunnelRevokeArgs{KORVAN_TRY(f.text("id"))});
          case 3: {
            TunnelConnectArgs a;
            a.server = KORVAN_TRY(f.text("server"));
            a.token = KORVAN_TRY(f.secret("token"));
            a.services = KORVAN_TRY(f.list("services"));
            return TunnelCommands(std::move(a));
          }
          case 4: {
            TunnelAddArgs a;
            a.name = KORVAN_TRY(f.text("name"));
            a.from = KORVAN_TRY(f.text("from"));
            a.to = KORVAN_TRY(f.text("to"));
            a.local_port = KORVAN_TRY(f.number<std::uint16_t>("local_port"));
            a.remote_port = KORVAN_TRY(f.number<std::uint16_t>("remote_port"));
            a.expose = KORVAN_TRY(f.text("expose"));
            return TunnelCommands(std::move(a));
          }
          case 5:
            return TunnelCommands(TunnelRemoveArgs{KORVAN_TRY(f.text("name"))});
          case 6:
            return TunnelCommands(TunnelStatusArgs{KORVAN_TRY(f.opt_text("id"))});
          default: {
            TunnelAccessArgs a;
            a.endpoint = KORVAN_TRY(f.text("endpoint"));
            a.local_port = KORVAN_TRY(f.opt_number<std::uint16_t>("local_port"));
            a.ttl = KORVAN_TRY(f.text("ttl"));
            return TunnelCommands(std::move(a));
          }
        }
      });
}

core::Result<TokenCommands> token_command_from_matches(ArgMatches& matches) {
  return convert_group<TokenCommands>(
      matches, {"create", "decode", "info"},
      [](std::ptrdiff_t i, Fields& f) -> core::Result<TokenCommands> {
        switch (i) {
          case 0: {
            TokenCreateArgs a;
            a.subject = KORVAN_TRY(f.text("subject"));
            a.secret = KORVAN_TRY(f.opt_secret("secret"));
            a.hours = KORVAN_TRY(f.number<std::uint64_t>("hours"));
            a.roles = KORVAN_TRY(f.text("roles"));
            a.quiet = KORVAN_TRY(f.flag("quiet"));
            return TokenCommands(std::move(a));
          }
          case 1: {
            TokenDecodeArgs a;
            a.token = KORVAN_TRY(f.secret("token"));
            a.json = KORVAN_TRY(f.flag("json"));
            return TokenCommands(std::move(a));
          }
          default:
            return TokenCommands(TokenInfoArgs{});
        }
      });
}

core::Result<ManagerCommands> manager_command_from_matches(ArgMatches& matches) {
  return convert_group<ManagerCommands>(
      matches, {"init", "status", "stop"},
      [](std::ptrdiff_t i, Fields& f) -> core::Result<ManagerCommands> {
        switch (i) {
          case 0: {
            ManagerInitArgs a;
            a.output = KORVAN_TRY(f.path("output"));
            a.port = KORVAN_TRY(f.number<std::uint16_t>("port"));
            a.deploy = KORVAN_TRY(f.flag("deploy"));
            a.version = KORVAN_TRY(f.opt_text("version"));
            a.force = KORVAN_TRY(f.flag("force"));
            return ManagerCommands(std::move(a));
          }
          case 1:
            return ManagerCommands(ManagerStatusArgs{});
          default:
            return ManagerCommands(ManagerStopArgs{KORVAN_TRY(f.flag("force"))});
        }
      });
}

}  // namespace korvan::cli
