#pragma once
// One invocation of buildah: its subcommand and arguments, and extra
// environment entries for the child. Commands are argument vectors and never
// pass through a shell; their text forms exist for logs and error messages
// only, and mask the password of a "--creds user:password" pair.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::builder {

struct BuildahCommand {
  std::string program = "buildah";   // never used to start the process
  std::vector<std::string> args;     // subcommand first
  std::map<std::string, std::string> env;

  // `args` = {subcommand}.
  static BuildahCommand make(std::string subcommand);
  static BuildahCommand rm(std::string container);
  static BuildahCommand tag(std::string image, std::string tag);
  static BuildahCommand commit(std::string container, std::string image,
                               const std::optional<std::string>& format, bool squash);

  // "buildah arg1 \"arg with blank\"", the password after "--creds" masked.
  std::string to_command_string() const;
  // BuildahCommand { program: "buildah", args: [...], env: {...} }, masked alike.
  std::string debug_text() const;

  bool operator==(const BuildahCommand&) const = default;
};

// The mask that stands for a registry password in every text form.
inline constexpr std::string_view kPasswordMask = "***";

}  // namespace korvan::builder
