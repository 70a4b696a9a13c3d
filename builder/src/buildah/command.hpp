#pragma once
// One invocation of buildah: its subcommand and arguments, and extra
// environment entries for the child. Commands are argument vectors and never
// pass through a shell: each element of `args` reaches buildah as one process
// argument, blanks and quotes included. Their text forms exist for logs and
// error messages only, and mask the password of a "--creds user:password"
// pair.
//
// The constructors are pure: they build values and never fail; an empty
// container, image or path goes into the command as it is, and buildah
// reports it when the command runs.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::builder {

struct RunInstruction;
struct CopyInstruction;
struct AddInstruction;
struct ExposeInstruction;
struct HealthcheckInstruction;
class ShellOrExec;

struct BuildahCommand {
  std::string program = "buildah";  // never used to start the process
  std::vector<std::string> args;    // subcommand first
  std::map<std::string, std::string> env;
  // Positions in `args` of "NAME=VALUE" texts whose value is hidden in every
  // text form (build arguments, which may carry secrets).
  std::vector<std::size_t> hidden_values;

  // `args` = {subcommand}.
  static BuildahCommand make(std::string subcommand);
  static BuildahCommand rm(std::string container);
  static BuildahCommand tag(std::string image, std::string tag);
  // commit [--format F] [--squash] container image
  static BuildahCommand commit(std::string container, std::string image, const std::optional<std::string>& format,
                               bool squash);

  // Instruction commands (see dockerfile/translate.hpp for which instruction
  // gives which). `shell` is the program and options a shell-form command
  // runs under, "/bin/sh -c" unless a SHELL instruction changed it.
  // run [--mount=SPEC]... [--network MODE] [--env NAME=VALUE]... container -- ARGV
  static BuildahCommand run(std::string_view container, const RunInstruction& run,
                            const std::vector<std::string>& shell);
  // copy [--from F] [--chown O] [--chmod M] container sources... destination
  static BuildahCommand copy(std::string_view container, const CopyInstruction& copy);
  // add [--chown O] [--chmod M] container sources... destination
  static BuildahCommand add(std::string_view container, const AddInstruction& add);
  // config --env NAME=VALUE container
  static BuildahCommand config_env(std::string_view container, std::string_view name, std::string_view value);
  static BuildahCommand config_workdir(std::string_view container, std::string_view dir);
  // config --port 80/tcp container
  static BuildahCommand config_port(std::string_view container, const ExposeInstruction& expose);
  // config --entrypoint '["a", "b"]' container; the shell form runs under `shell`.
  static BuildahCommand config_entrypoint(std::string_view container, const ShellOrExec& command,
                                          const std::vector<std::string>& shell);
  // config --cmd '["a", "b"]' container; the shell form runs under `shell`.
  static BuildahCommand config_cmd(std::string_view container, const ShellOrExec& command,
                                   const std::vector<std::string>& shell);
  static BuildahCommand config_user(std::string_view container, std::string_view user);
  static BuildahCommand config_label(std::string_view container, std::string_view name, std::string_view value);
  static BuildahCommand config_volume(std::string_view container, std::string_view path);
  static BuildahCommand config_stop_signal(std::string_view container, std::string_view signal);
  // config --shell '"/bin/bash" "-c"' container (buildah splits the value
  // into words; a JSON array would be split into "[/bin/bash," and "-c]").
  static BuildahCommand config_shell(std::string_view container, const std::vector<std::string>& shell);
  // config --healthcheck NONE (with every timing zeroed) container, or
  // --healthcheck "CMD w1 w2..." with
  // the check's words quoted for buildah's word splitting, followed by
  // --healthcheck-interval/-timeout/-start-period (whole seconds, "30s") and
  // --healthcheck-retries when set. A shell-form check runs under `shell`.
  static BuildahCommand config_healthcheck(std::string_view container, const HealthcheckInstruction& check,
                                           const std::vector<std::string>& shell);

  // "buildah arg1 \"arg with blank\"", the password after "--creds" and
  // the values at `hidden_values` masked.
  std::string to_command_string() const;
  // BuildahCommand { program: "buildah", args: [...], env: {...} }, masked alike.
  std::string debug_text() const;

  bool operator==(const BuildahCommand&) const = default;
};

// The mask that stands for a registry password in every text form.
inline constexpr std::string_view kPasswordMask = "***";

// The shell of shell-form commands until a SHELL instruction says otherwise.
std::vector<std::string> default_shell();

}  // namespace korvan::builder
