#include "bin/runtime/src/command_defs.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace korvan::cli {

std::string ArgDef::value_name() const {
  std::string out = id;
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

const CommandDef* CommandDef::find_subcommand(std::string_view sub_name) const {
  for (const auto& s : subcommands)
    if (s.name == sub_name) return &s;
  return nullptr;
}

const ArgDef* CommandDef::find_arg(std::string_view arg_id) const {
  for (const auto& a : args)
    if (a.id == arg_id) return &a;
  return nullptr;
}

namespace {

// Small builder so the tables below read like the definitions they are. Its
// setters return the builder by value, never a reference to a moved-from one.
struct A {
  ArgDef d;
  explicit A(std::string id) { d.id = std::move(id); }
  A pos() && { d.positional = true; return std::move(*this); }
  A s(char c) && { d.short_name = c; return std::move(*this); }
  A l(std::string name) && { d.long_name = std::move(name); return std::move(*this); }
  // The long option named after the identifier: underscores become hyphens.
  A l() && {
    d.long_name = d.id;
    std::replace(d.long_name.begin(), d.long_name.end(), '_', '-');
    return std::move(*this);
  }
  A kind(ArgKind k) && { d.kind = k; return std::move(*this); }
  A text() && { return std::move(*this).kind(ArgKind::Text); }
  A path() && { return std::move(*this).kind(ArgKind::Path); }
  A flag() && { return std::move(*this).kind(ArgKind::Flag); }
  A list() && { return std::move(*this).kind(ArgKind::List); }
  A u16() && { return std::move(*this).kind(ArgKind::U16); }
  A u32() && { return std::move(*this).kind(ArgKind::U32); }
  A u64() && { return std::move(*this).kind(ArgKind::U64); }
  A def(std::string v) && { d.default_value = std::move(v); return std::move(*this); }
  A req() && { d.required = true; return std::move(*this); }
  A help(std::string h) && { d.help = std::move(h); return std::move(*this); }
  A long_help(std::string h) && { d.long_help = std::move(h); return std::move(*this); }
  A env(std::string e) && { d.env = std::move(e); return std::move(*this); }
  A global() && { d.global = true; return std::move(*this); }
  operator ArgDef() && { return std::move(d); }
};

CommandDef cmd(std::string name, std::string about, std::string long_about,
               std::vector<ArgDef> args, std::vector<CommandDef> subs = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.long_about = std::move(long_about);
  c.args = std::move(args);
  c.subcommands = std::move(subs);
  return c;
}

// Joins lines with newlines: the long helps are given line by line.
std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  bool first = true;
  for (auto l : ls) {
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

const std::string kSpecPathHelp =
    "Path to deployment spec (auto-discovers *.korvan.yml in current directory)";

std::vector<CommandDef> workload_commands() {
  std::vector<CommandDef> out;
  out.push_back(cmd("deploy", "Deploy services from a spec file", "",
                    {A("spec_path").pos().path().help(kSpecPathHelp),
                     A("dry_run").l().flag().help(
                         "Dry run - parse and validate but don't actually deploy")}));
  out.push_back(cmd(
      "join", "Join an existing deployment", "",
      {A("token").pos().text().req().help("Join token (contains deployment key and service info)"),
       A("spec_dir").l().text().help("Override the spec directory"),
       A("service").s('s').l().text().help("Service to run (if token doesn't specify)"),
       A("replicas").s('r').l().u32().def("1").help("Number of replicas to run on this node")}));
  out.push_back(cmd(
      "serve", "Start the API server", "",
      {A("bind").l().text().def("0.0.0.0:3669").help("Bind address (e.g., 0.0.0.0:3669)"),
       A("jwt_secret").l().text().env("KORVAN_JWT_SECRET").help(
           "JWT secret for authentication (can also be set via KORVAN_JWT_SECRET env var)"),
       A("no_swagger").l().flag().help("Disable Swagger UI")}));
  out.push_back(cmd("status", "Show runtime status", "", {}));
  out.push_back(cmd("validate", "Validate a spec file without deploying", "",
                    {A("spec_path").pos().path().help(kSpecPathHelp)}));
  out.push_back(cmd("logs", "Stream logs from a service", "",
                    {A("deployment").l().text().req().help("Deployment name"),
                     A("service").pos().text().req().help("Service name"),
                     A("lines").s('n').l().u32().def("100").help("Number of lines to show"),
                     A("follow").s('f').l().flag().help("Follow log output"),
                     A("instance").s('i').l().text().help("Filter by instance ID")}));
  out.push_back(cmd(
      "stop", "Stop a deployment or service", "",
      {A("deployment").pos().text().req().help("Deployment name"),
       A("service").s('s').l().text().help("Service name (optional, stops all if not specified)"),
       A("force").s('f').l().flag().help("Force immediate shutdown (no graceful period)"),
       A("timeout").s('t').l().u64().def("30").help("Timeout for graceful shutdown in seconds")}));
  out.push_back(cmd("up", "Deploy and start services (like docker compose up)",
                    lines({"Deploy and start services (like docker compose up)", "",
                           "Auto-discovers *.korvan.yml in current directory if no spec path given.",
                           "Runs in foreground by default, streaming logs and waiting for Ctrl+C.",
                           "Use -b/--background to deploy and return immediately.", "",
                           "Examples:", "  korvan up", "  korvan up myapp.korvan.yml",
                           "  korvan up -b"}),
                    {A("spec_path").pos().path().help(
                        "Path to deployment spec (auto-discovers *.korvan.yml if not given)")}));
  out.push_back(cmd("down", "Stop all services in a deployment (like docker compose down)",
                    lines({"Stop all services in a deployment (like docker compose down)", "",
                           "Auto-discovers deployment name from *.korvan.yml if not given.", "",
                           "Examples:", "  korvan down", "  korvan down my-deployment"}),
                    {A("deployment").pos().text().help(
                        "Deployment name (auto-discovers from *.korvan.yml if not given)")}));
  return out;
}

CommandDef build_command() {
  return cmd(
      "build", "Build a container image from a Dockerfile",
      lines({"Build a container image from a Dockerfile", "", "Examples:", "  korvan build .",
             "  korvan build -t myapp:latest .",
             "  korvan build --runtime node20 -t myapp:v1 ./my-node-app",
             "  korvan build --runtime-auto -t myapp:latest .",
             "  korvan build -f Dockerfile.prod --target production -t myapp:prod ."}),
      {A("context").pos().path().def(".").help("Build context directory"),
       A("file").s('f').l().path().help("Dockerfile path (default: Dockerfile in context)"),
       A("kimagefile").s('k').l().path().help("KImagefile path (alternative to Dockerfile)"),
       A("tags").s('t').l("tag").list().help("Image tag (can be specified multiple times)"),
       A("runtime").l().text().help("Use runtime template instead of Dockerfile"),
       A("runtime_auto").l().flag().help("Auto-detect runtime from project files"),
       A("build_args").l("build-arg").list().help(
           "Build argument (KEY=VALUE, can be specified multiple times)"),
       A("target").l().text().help("Target stage for multi-stage builds"),
       A("no_cache").l().flag().help("Disable layer caching"),
       A("push").l().flag().help("Push to registry after build"),
       A("no_tui").l().flag().help("Disable TUI (plain output for CI)"),
       A("verbose_build").l().flag().help("Verbose output (show all build output)")});
}

CommandDef runtimes_command() {
  return cmd("runtimes", "List available runtime templates",
             lines({"List available runtime templates", "",
                    "Shows all pre-built Dockerfile templates for common development "
                    "environments. These can be used with `korvan build --runtime <name>`."}),
             {});
}

CommandDef export_command() {
  return cmd("export", "Export an image to a tar file (OCI Image Layout)",
             lines({"Export an image to a tar file (OCI Image Layout)", "",
                    "Exports a locally stored image to an OCI Image Layout tar archive",
                    "that can be imported on another system or loaded into Docker.", "",
                    "Examples:", "  korvan export myapp:latest -o myapp.tar",
                    "  korvan export myapp:v1.0 -o myapp.tar.gz --gzip",
                    "  korvan export myapp@sha256:abc123... -o myapp.tar"}),
             {A("image").pos().text().req().help("Image reference (name:tag or name@digest)"),
              A("output").s('o').l().path().req().help("Output file path (.tar or .tar.gz)"),
              A("gzip").l().flag().help("Compress output with gzip")});
}

CommandDef import_command() {
  return cmd("import", "Import an image from a tar file",
             lines({"Import an image from a tar file", "",
                    "Imports an OCI Image Layout tar archive into the local registry.",
                    "The archive can be created by `korvan export` or `docker save`.", "",
                    "Examples:", "  korvan import myapp.tar",
                    "  korvan import myapp.tar.gz -t myapp:imported",
                    "  korvan import /path/to/image.tar --tag myapp:v1.0"}),
             {A("input").pos().path().req().help("Input tar file path"),
              A("tag").s('t').l().text().help("Tag to apply to imported image")});
}

CommandDef pull_command() {
  return cmd("pull", "Pull an image from a registry",
             lines({"Pull an image from a registry", "", "Examples:",
                    "  korvan pull someuser/korvan-node:latest",
                    "  korvan pull ghcr.io/korvan-project/korvan-manager:1.2.3"}),
             {A("image").pos().text().req().help(
                 "Image reference (e.g., someuser/korvan-node:latest)")});
}

CommandDef wasm_command() {
  const std::string wasm_file_help = "Path to the WASM file";
  return cmd(
      "wasm", "WASM build, export, and management commands", "", {},
      {cmd("build", "Build WASM from source code",
           lines({"Build WASM from source code", "",
                  "Compiles source code to a WebAssembly binary using the appropriate",
                  "compiler for the detected or specified language.", "", "Examples:",
                  "  korvan wasm build .", "  korvan wasm build --language rust ./my-rust-app",
                  "  korvan wasm build --target wasip2 -o output.wasm ."}),
           {A("context").pos().path().req().help("Path to the source directory"),
            A("language").s('l').l().text().help("Language (auto-detected if not specified)"),
            A("target").s('t').l().text().def("preview2").help("WASI target (preview1 or preview2)"),
            A("output").s('o').l().path().help("Output file path"),
            A("optimize").l().flag().help("Optimize the output (release mode)"),
            A("wit").l().path().help("WIT directory path")}),
       cmd("export", "Export WASM binary as OCI artifact",
           lines({"Export WASM binary as OCI artifact", "",
                  "Creates an OCI-compliant artifact from a WASM binary that can be",
                  "pushed to any OCI registry (Docker Hub, GitHub Container Registry, etc).", "",
                  "Examples:", "  korvan wasm export ./app.wasm --name myapp:v1",
                  "  korvan wasm export ./app.wasm --name ghcr.io/myorg/myapp:latest"}),
           {A("wasm_file").pos().path().req().help(wasm_file_help),
            A("name").s('n').l().text().req().help(
                "Name/tag for the artifact (e.g., \"myapp:v1\" or \"ghcr.io/myorg/myapp:v1\")"),
            A("output").s('o').l().path().help(
                "Output directory for OCI artifact (default: current directory)")}),
       cmd("push", "Push WASM artifact to registry",
           lines({"Push WASM artifact to registry", "",
                  "Pushes a WASM binary to an OCI registry as a WASM artifact.", "", "Examples:",
                  "  korvan wasm push ./app.wasm ghcr.io/myorg/myapp:v1",
                  "  korvan wasm push ./app.wasm --username user --password pass "
                  "registry.example.com/myapp:v1"}),
           {A("wasm_file").pos().path().req().help(wasm_file_help),
            A("reference").pos().text().req().help(
                "Registry reference (e.g., ghcr.io/myorg/myapp:v1)"),
            A("username").s('u').l().text().help("Registry username"),
            A("password").s('p').l().text().help("Registry password")}),
       cmd("validate", "Validate a WASM binary",
           lines({"Validate a WASM binary", "",
                  "Checks that a file is a valid WebAssembly binary by verifying",
                  "its magic bytes and structure.", "", "Examples:",
                  "  korvan wasm validate ./app.wasm"}),
           {A("wasm_file").pos().path().req().help(wasm_file_help)}),
       cmd("info", "Show information about a WASM binary",
           lines({"Show information about a WASM binary", "",
                  "Displays detailed information about a WASM binary including",
                  "WASI version, size, and whether it's a component or core module.", "",
                  "Examples:", "  korvan wasm info ./app.wasm"}),
           {A("wasm_file").pos().path().req().help(wasm_file_help)})});
}

CommandDef token_command() {
  return cmd(
      "token", "Token management commands",
      lines({"Token management commands", "",
             "Create, decode, and inspect JWT tokens for API authentication."}),
      {},
      {cmd("create", "Create a new JWT token", "",
           {A("subject").s('s').l().text().def("dev").help("Subject (user ID or API key name)"),
            A("secret").l().text().help("JWT secret (or use KORVAN_JWT_SECRET env var)"),
            A("hours").s('H').l().u64().def("24").help("Token validity in hours"),
            A("roles").s('r').l().text().def("admin").help("Roles to grant (comma-separated)"),
            A("quiet").l().flag().help("Output only the token (for scripting)")}),
       cmd("decode", "Decode and display a JWT token", "",
           {A("token").pos().text().req().help("The JWT token to decode"),
            A("json").l().flag().help("Output as JSON")}),
       cmd("info", "List token capabilities and available roles", "", {})});
}

CommandDef spec_command() {
  return cmd("spec", "Specification inspection commands",
             lines({"Specification inspection commands", "",
                    "Validate, dump, and inspect deployment specifications."}),
             {},
             {cmd("dump", "Dump the parsed specification", "",
                  {A("spec").pos().path().req().help("Path to spec file"),
                   A("format").s('f').l().text().def("yaml").help("Output format (json, yaml)")})});
}

CommandDef node_command() {
  return cmd(
      "node", "Manage cluster nodes", "", {},
      {cmd("init", "Initialize this node as cluster leader",
           lines({"Initialize this node as cluster leader", "",
                  "This starts the control plane, overlay network, and API server.",
                  "Other nodes can join using the token printed on success.", "", "Examples:",
                  "  korvan node init --advertise-addr 10.0.0.1",
                  "  korvan node init --advertise-addr $(curl -s https://ifconfig.me) "
                  "--api-port 9090"}),
           {A("advertise_addr").l().text().req().help(
                "Public IP address for other nodes to connect to"),
            A("api_port").l().u16().def("3669").help("API server port"),
            A("raft_port").l().u16().def("9000").help("Raft consensus port"),
            A("overlay_port").l().u16().def("51820").help("WireGuard overlay port"),
            A("data_dir").l().path().def("/var/lib/korvan").help("Data directory"),
            A("overlay_cidr").l().text().def("10.200.0.0/16").help("Overlay network CIDR")}),
       cmd("join", "Join an existing cluster as a worker node",
           lines({"Join an existing cluster as a worker node", "", "Examples:",
                  "  korvan node join 10.0.0.1:3669 --token <TOKEN> --advertise-addr 10.0.0.2"}),
           {A("leader_addr").pos().text().req().help("Leader address (host:port)"),
            A("token").l().text().req().help("Join token from leader"),
            A("advertise_addr").l().text().req().help("This node's public IP address"),
            A("mode").l().text().def("full").help(
                "Node mode: full (all resources) or replicate (specific services)"),
            A("services").l().list().help("Services to replicate (only with --mode replicate)")}),
       cmd("list", "List all nodes in the cluster", "",
           {A("output").l().text().def("table").help("Output format (table or json)")}),
       cmd("status", "Show detailed status of a node", "",
           {A("node_id").pos().text().help("Node ID (default: this node)")}),
       cmd("remove", "Remove a node from the cluster", "",
           {A("node_id").pos().text().req().help("Node ID to remove"),
            A("force").l().flag().help("Force removal without migrating services")}),
       cmd("set-mode", "Set node resource mode", "",
           {A("node_id").pos().text().req().help("Node ID"),
            A("mode").l().text().req().help("Mode: full, dedicated, or replicate"),
            A("services").l().list().help("Services for dedicated/replicate mode")}),
       cmd("label", "Add label to a node", "",
           {A("node_id").pos().text().req().help("Node ID"),
            A("label").pos().text().req().help("Label in key=value format")}),
       cmd("generate-join-token", "Generate a join token for worker nodes",
           lines({"Generate a join token for worker nodes", "",
                  "Creates a base64-encoded token that workers can use to join this cluster.",
                  "If no API endpoint is provided, reads it from the node config.",
                  "If the node hasn't been initialized, auto-initializes with defaults.",
                  "If no deployment name is provided, tries to discover it from .korvan.yml.", "",
                  "Examples:", "  korvan node generate-join-token",
                  "  korvan node generate-join-token my-deploy",
                  "  korvan node generate-join-token my-deploy -a http://10.0.0.1:3669"}),
           {A("deployment").pos().text().help(
                "Deployment name/key (auto-discovered from .korvan.yml if not given)"),
            A("api").s('a').l().text().help(
                "API endpoint URL (inferred from node config if not given)"),
            A("service").s('s').l().text().help("Service name (optional)"),
            A("data_dir").l().path().def("/var/lib/korvan").help(
                "Data directory (where node_config.json lives)")})});
}

CommandDef tunnel_command() {
  return cmd(
      "tunnel", "Tunnel management commands",
      lines({"Tunnel management commands", "",
             "Create, manage, and connect tunnels for secure access to services."}),
      {},
      {cmd("create", "Create a new tunnel token",
           lines({"Create a new tunnel token", "",
                  "Generates an authentication token that can be used to establish a tunnel.", "",
                  "Examples:", "  korvan tunnel create --name my-tunnel",
                  "  korvan tunnel create --name db-access --services postgres,redis"}),
           {A("name").s('n').l().text().req().help("Name for this tunnel (for identification)"),
            A("services").s('s').l().text().help(
                "Services this tunnel is allowed to expose (comma-separated)"),
            A("ttl_hours").l().u64().def("24").help("Token time-to-live in hours (default: 24)")}),
       cmd("list", "List all tunnel tokens", "",
           {A("output").l().text().def("table").help("Output format (table or json)")}),
       cmd("revoke", "Revoke a tunnel token", "",
           {A("id").pos().text().req().help("Tunnel ID to revoke")}),
       cmd("connect", "Connect to a tunnel server as a client",
           lines({"Connect to a tunnel server as a client", "",
                  "Establishes a connection to a tunnel server and exposes local services.", "",
                  "Examples:",
                  "  korvan tunnel connect --server wss://tunnel.example.com --token <TOKEN> "
                  "--service ssh:22:2222",
                  "  korvan tunnel connect --server wss://tunnel.example.com --token <TOKEN> "
                  "--service postgres:5432"}),
           {A("server").l().text().req().help(
                "Tunnel server URL (e.g., wss://tunnel.example.com/tunnel/v1)"),
            A("token").l().text().req().help(
                "Authentication token (- reads it from standard input, keeping it out of the process list)"),
            A("services").s('s').l("service").list().help(
                "Service to expose (format: name:local_port[:remote_port], can be repeated)")}),
       cmd("add", "Add a node-to-node tunnel",
           lines({"Add a node-to-node tunnel", "",
                  "Creates a tunnel between two nodes in the cluster.", "", "Examples:",
                  "  korvan tunnel add db-tunnel --from node1 --to node2 --local-port 5432 "
                  "--remote-port 5432",
                  "  korvan tunnel add web-proxy --from edge --to backend --local-port 80 "
                  "--remote-port 8080 --expose public"}),
           {A("name").pos().text().req().help("Tunnel name"),
            A("from").l().text().req().help("Source node ID"),
            A("to").l().text().req().help("Destination node ID"),
            A("local_port").l().u16().req().help("Local port on source node"),
            A("remote_port").l().u16().req().help("Remote port on destination node"),
            A("expose").l().text().def("internal").help("Exposure level: public or internal")}),
       cmd("remove", "Remove a node-to-node tunnel", "",
           {A("name").pos().text().req().help("Tunnel name")}),
       cmd("status", "Show tunnel status", "",
           {A("id").pos().text().help("Tunnel ID (optional, shows all if not specified)")}),
       cmd("access", "Request temporary access to a tunneled service",
           lines({"Request temporary access to a tunneled service", "",
                  "Creates a local proxy for accessing a remote service through a tunnel.", "",
                  "Examples:", "  korvan tunnel access postgres.service.korvan --local-port 15432",
                  "  korvan tunnel access ssh.service.korvan --ttl 1h"}),
           {A("endpoint").pos().text().req().help("Service endpoint to access"),
            A("local_port").l().u16().help("Local port for the proxy (default: auto-assign)"),
            A("ttl").l().text().def("1h").help("Time-to-live for the access (e.g., 1h, 30m)")})});
}

CommandDef manager_command() {
  CommandDef init = cmd(
      "init", "Initialize korvan-manager deployment",
      lines({"Initialize korvan-manager deployment", "",
             "Creates a deployment spec file for korvan-manager and optionally",
             "deploys it immediately.", "", "Examples:", "  korvan manager init",
             "  korvan manager init --port 8080", "  korvan manager init --deploy"}),
      {A("output").s('o').l().path().def(".").help(
           "Output directory for spec file (default: current directory)"),
       A("port").s('p').l().u16().def("3000").help("Port to expose manager on (default: 3000)"),
       A("deploy").l().flag().help("Deploy immediately after creating spec"),
       A("version").l().text().help("Korvan version to use (default: latest)"),
       A("force").l().flag().help("Overwrite an existing spec file")});
  init.long_version_flag = false;
  return cmd("manager", "Korvan Manager commands",
             lines({"Korvan Manager commands", "",
                    "Initialize, configure, and manage the Korvan Manager web UI."}),
             {},
             {std::move(init), cmd("status", "Show manager status", "", {}),
              cmd("stop", "Stop the manager", "",
                  {A("force").s('f').l().flag().help("Force stop without graceful shutdown")})});
}

std::vector<ArgDef> global_args() {
  ArgDef runtime = A("runtime").l().kind(ArgKind::Enum).def("auto").help("Container runtime to use");
  runtime.possible_values = {
      {"auto",
       "Auto-detect the best available runtime (in-process OCI runtime first, then Docker, else "
       "an error)"},
      {"docker", "Docker runtime (requires running Docker daemon)"},
      {"oci", "In-process OCI runtime (production deployments, Linux only)"},
      {"wasm", "WebAssembly runtime (services whose images are WASI modules or components)"},
  };
  return {
      std::move(runtime),
      A("state_dir").l().path().def("/var/lib/korvan/containers").help(
          "State directory for runtime data"),
      A("verbose").s('v').l().kind(ArgKind::Count).help("Enable verbose logging"),
      A("background").s('b').l().flag().global().help(
          "Run in background mode (used with 'up' command)"),
      A("detach").s('d').l().flag().global()
          .help("Detach after services are running (used with 'up' and 'deploy' commands)")
          .long_help("Shows full deployment progress, waits for services to stabilize, then "
                     "automatically exits without waiting for Ctrl+C. Unlike -b/--background, "
                     "this waits for services to be confirmed running."),
      A("no_tui").l().flag().global().help("Disable interactive TUI (use plain text output)"),
      A("host_network").l().flag().global()
          .help("Use host networking instead of overlay (containers share host network namespace)")
          .long_help("When set, containers will not get their own network namespace and will "
                     "share the host's network stack. This bypasses the WireGuard overlay "
                     "requirement. Equivalent to Docker's --network host mode."),
  };
}

CommandDef help_command() {
  CommandDef h = cmd("help", "Print this message or the help of the given subcommand(s)", "",
                     {A("command").pos().list().help("Print help for the subcommand(s)")});
  h.is_help_command = true;
  return h;
}

// Copies the global switches into every command below the top (unless the
// command defines an argument with the same identifier, like build's own
// --no-tui) and gives every group its `help` command.
void finish(CommandDef& c, const std::vector<ArgDef>& globals, bool top) {
  for (auto& sub : c.subcommands) {
    for (const auto& g : globals)
      if (!sub.find_arg(g.id)) sub.args.push_back(g);
    finish(sub, globals, false);
  }
  if (c.is_group()) c.subcommands.push_back(help_command());
}

CommandDef make_program() {
  CommandDef top = cmd(std::string(kProgramName), "Korvan container orchestration runtime", "",
                       global_args());
  for (auto& c : workload_commands()) top.subcommands.push_back(std::move(c));
  top.subcommands.push_back(build_command());
  top.subcommands.push_back(runtimes_command());
  top.subcommands.push_back(token_command());
  top.subcommands.push_back(spec_command());
  top.subcommands.push_back(node_command());
  top.subcommands.push_back(export_command());
  top.subcommands.push_back(import_command());
  top.subcommands.push_back(wasm_command());
  top.subcommands.push_back(tunnel_command());
  top.subcommands.push_back(manager_command());
  top.subcommands.push_back(pull_command());
  std::vector<ArgDef> globals;
  for (const auto& a : top.args)
    if (a.global) globals.push_back(a);
  finish(top, globals, true);
  return top;
}

}  // namespace

const CommandDef& program_definition() {
  static const CommandDef program = make_program();
  return program;
}

}  // namespace korvan::cli
