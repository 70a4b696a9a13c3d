#include "bin/runtime/src/cli.hpp"

#include "bin/runtime/src/errors.hpp"

#include <initializer_list>

namespace korvan::cli {

std::string_view runtime_kind_name(RuntimeKind kind) {
  switch (kind) {
    case RuntimeKind::Auto: return "Auto";
    case RuntimeKind::Docker: return "Docker";
    case RuntimeKind::Oci: return "Oci";
    case RuntimeKind::Wasm: return "Wasm";
  }
  return "Auto";
}

std::optional<RuntimeKind> parse_runtime_kind(std::string_view text) {
  if (text == "auto") return RuntimeKind::Auto;
  if (text == "docker") return RuntimeKind::Docker;
  if (text == "oci") return RuntimeKind::Oci;
  if (text == "wasm") return RuntimeKind::Wasm;
  return std::nullopt;
}

std::string_view deploy_mode_name(DeployMode mode) {
  switch (mode) {
    case DeployMode::Foreground: return "Foreground";
    case DeployMode::Background: return "Background";
    case DeployMode::Detach: return "Detach";
  }
  return "Foreground";
}

namespace {
template <class Variant>
std::string_view pick(const Variant& v, std::initializer_list<std::string_view> names) {
  return *(names.begin() + v.index());
}
}  // namespace

std::string command_path(const Commands& command) {
  static constexpr std::string_view kTop[] = {
      "deploy", "join",  "serve", "status",   "validate", "logs",   "stop",
      "up",     "down",  "build", "runtimes", "token",    "spec",   "node",
      "export", "import", "wasm", "tunnel",   "manager",  "pull"};
  std::string out(kTop[command.index()]);
  std::string_view sub;
  if (auto* t = std::get_if<TokenCommands>(&command)) sub = pick(*t, {"create", "decode", "info"});
  if (auto* s = std::get_if<SpecCommands>(&command)) sub = pick(*s, {"dump"});
  if (auto* n = std::get_if<NodeCommands>(&command))
    sub = pick(*n, {"init", "join", "list", "status", "remove", "set-mode", "label",
                    "generate-join-token"});
  if (auto* w = std::get_if<WasmCommands>(&command))
    sub = pick(*w, {"build", "export", "push", "validate", "info"});
  if (auto* t = std::get_if<TunnelCommands>(&command))
    sub = pick(*t, {"create", "list", "revoke", "connect", "add", "remove", "status", "access"});
  if (auto* m = std::get_if<ManagerCommands>(&command)) sub = pick(*m, {"init", "status", "stop"});
  if (!sub.empty()) {
    out += ' ';
    out += sub;
  }
  return out;
}

namespace {
class CliCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvan.cli"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::MissingSubcommand: return "missing subcommand";
      case Errc::UnknownSubcommand: return "subcommand not recognized";
      case Errc::MissingArgument: return "missing required argument";
      case Errc::NotAvailable: return "not available yet";
    }
    return "unknown";
  }
};
}  // namespace

const std::error_category& cli_category() {
  static const CliCategory category;
  return category;
}

core::Error not_available(std::string_view command) {
  return core::Error::make(std::string(command) + " is not available yet", Errc::NotAvailable);
}

}  // namespace korvan::cli
