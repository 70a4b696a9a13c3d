#include "builder/src/buildah/command.hpp"

#include <utility>

#include "builder/src/dockerfile/model.hpp"
#include "core/src/json_text.hpp"

namespace korvan::builder {

namespace {

// The arguments as texts may show them: the value after "--creds" (or in
// "--creds=") keeps its user name and loses its password.
std::vector<std::string> masked_args(const std::vector<std::string>& args, const std::vector<std::size_t>& hidden) {
  std::vector<std::string> out = args;
  for (std::size_t i : hidden) {
    if (i >= out.size()) continue;
    out[i] = out[i].substr(0, out[i].find('=')) + "=" + std::string(kHiddenValue);
  }
  auto mask = [](std::string& v, std::size_t from) {
    auto colon = v.find(':', from);
    v = colon == std::string::npos ? v.substr(0, from) + std::string(kPasswordMask)
                                   : v.substr(0, colon + 1) + std::string(kPasswordMask);
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == "--creds" && i + 1 < out.size()) {
      mask(out[i + 1], 0);
      ++i;
    } else if (out[i].rfind("--creds=", 0) == 0) {
      mask(out[i], 8);
    }
  }
  return out;
}

std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    core::append_json_string(out, items[i]);
  }
  out += "]";
  return out;
}

// One word for buildah's shell-like word splitting of --cmd, --shell and
// --healthcheck values: in double quotes, with the characters that are
// special there escaped. Line feeds stay as they are (inside double quotes
// they are part of the word).
std::string quoted_word(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out += "\"";
  return out;
}

std::string quoted_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += " ";
    out += quoted_word(w);
  }
  return out;
}

// The argv a command runs as: the exec arguments, or the shell with the line.
std::vector<std::string> command_argv(const ShellOrExec& command, const std::vector<std::string>& shell) {
  if (!command.is_shell()) return command.exec_args();
  std::vector<std::string> argv = shell;
  argv.push_back(command.shell_text());
  return argv;
}

BuildahCommand config(std::string_view container, std::string flag, std::string value) {
  BuildahCommand c = BuildahCommand::make("config");
  c.args.push_back(std::move(flag));
  c.args.push_back(std::move(value));
  c.args.emplace_back(container);
  return c;
}

std::string whole_seconds(core::Duration d) { return std::to_string(d.secs) + "s"; }

}  // namespace

std::vector<std::string> default_shell() { return {"/bin/sh", "-c"}; }

BuildahCommand BuildahCommand::make(std::string subcommand) {
  BuildahCommand c;
  c.args.push_back(std::move(subcommand));
  return c;
}

BuildahCommand BuildahCommand::rm(std::string container) {
  BuildahCommand c = make("rm");
  c.args.push_back(std::move(container));
  return c;
}

BuildahCommand BuildahCommand::tag(std::string image, std::string tag) {
  BuildahCommand c = make("tag");
  c.args.push_back(std::move(image));
  c.args.push_back(std::move(tag));
  return c;
}

BuildahCommand BuildahCommand::commit(std::string container, std::string image, const std::optional<std::string>& format,
                                      bool squash) {
  BuildahCommand c = make("commit");
  if (format) {
    c.args.push_back("--format");
    c.args.push_back(*format);
  }
  if (squash) c.args.push_back("--squash");
  c.args.push_back(std::move(container));
  c.args.push_back(std::move(image));
  return c;
}

BuildahCommand BuildahCommand::run(std::string_view container, const RunInstruction& run,
                                   const std::vector<std::string>& shell) {
  BuildahCommand c = make("run");
  for (const auto& m : run.mounts) c.args.push_back("--mount=" + to_mount_arg(m));
  // A RUN that asked for no network (or the host's) gets it; the default
  // needs no option. The security mode is not passed: the sandbox is all
  // buildah gives without further privileges.
  if (run.network == NetworkMode::None || run.network == NetworkMode::Host) {
    c.args.push_back("--network");
    c.args.push_back(run.network == NetworkMode::None ? "none" : "host");
  }
  // Build arguments reach this step's environment only, not the image.
  // buildah takes them only on its command line ("--env NAME" alone gives an
  // empty value); every text made from the command hides their values.
  for (const auto& [name, value] : run.build_args) {
    c.args.push_back("--env");
    c.hidden_values.push_back(c.args.size());
    c.args.push_back(name + "=" + value);
  }
  c.args.emplace_back(container);
  c.args.push_back("--");
  for (auto& a : command_argv(run.command, shell)) c.args.push_back(std::move(a));
  return c;
}

BuildahCommand BuildahCommand::copy(std::string_view container, const CopyInstruction& copy) {
  BuildahCommand c = make("copy");
  if (copy.from) {
    c.args.push_back("--from");
    c.args.push_back(*copy.from);
  }
  if (copy.chown) {
    c.args.push_back("--chown");
    c.args.push_back(*copy.chown);
  }
  if (copy.chmod) {
    c.args.push_back("--chmod");
    c.args.push_back(*copy.chmod);
  }
  c.args.emplace_back(container);
  for (const auto& s : copy.sources) c.args.push_back(s);
  c.args.push_back(copy.destination);
  return c;
}

BuildahCommand BuildahCommand::add(std::string_view container, const AddInstruction& add) {
  BuildahCommand c = make("add");
  if (add.chown) {
    c.args.push_back("--chown");
    c.args.push_back(*add.chown);
  }
  if (add.chmod) {
    c.args.push_back("--chmod");
    c.args.push_back(*add.chmod);
  }
  c.args.emplace_back(container);
  for (const auto& s : add.sources) c.args.push_back(s);
  c.args.push_back(add.destination);
  return c;
}

BuildahCommand BuildahCommand::config_env(std::string_view container, std::string_view name, std::string_view value) {
  return config(container, "--env", std::string(name) + "=" + std::string(value));
}

BuildahCommand BuildahCommand::config_workdir(std::string_view container, std::string_view dir) {
  return config(container, "--workingdir", std::string(dir));
}

BuildahCommand BuildahCommand::config_port(std::string_view container, const ExposeInstruction& expose) {
  return config(container, "--port",
                std::to_string(expose.port) + (expose.protocol == ExposeProtocol::Udp ? "/udp" : "/tcp"));
}

BuildahCommand BuildahCommand::config_entrypoint(std::string_view container, const ShellOrExec& command,
                                                 const std::vector<std::string>& shell) {
  return config(container, "--entrypoint", json_array(command_argv(command, shell)));
}

BuildahCommand BuildahCommand::config_cmd(std::string_view container, const ShellOrExec& command,
                                          const std::vector<std::string>& shell) {
  return config(container, "--cmd", json_array(command_argv(command, shell)));
}

BuildahCommand BuildahCommand::config_user(std::string_view container, std::string_view user) {
  return config(container, "--user", std::string(user));
}

BuildahCommand BuildahCommand::config_label(std::string_view container, std::string_view name, std::string_view value) {
  return config(container, "--label", std::string(name) + "=" + std::string(value));
}

BuildahCommand BuildahCommand::config_volume(std::string_view container, std::string_view path) {
  return config(container, "--volume", std::string(path));
}

BuildahCommand BuildahCommand::config_stop_signal(std::string_view container, std::string_view signal) {
  return config(container, "--stop-signal", std::string(signal));
}

BuildahCommand BuildahCommand::config_shell(std::string_view container, const std::vector<std::string>& shell) {
  return config(container, "--shell", quoted_words(shell));
}

BuildahCommand BuildahCommand::config_healthcheck(std::string_view container, const HealthcheckInstruction& check,
                                                  const std::vector<std::string>& shell) {
  BuildahCommand c = make("config");
  c.args.push_back("--healthcheck");
  if (check.is_none()) {
    // Switched off, with nothing left of the timings of a check the base
    // image had: zero is "unset" in the image configuration.
    c.args.push_back("NONE");
    for (const char* flag : {"--healthcheck-interval", "--healthcheck-timeout", "--healthcheck-start-period"}) {
      c.args.push_back(flag);
      c.args.push_back("0s");
    }
    c.args.push_back("--healthcheck-retries");
    c.args.push_back("0");
    c.args.emplace_back(container);
    return c;
  }
  const HealthCheck& h = *check.check;
  // buildah splits the check text into words; a shell line is handed to the
  // shell as one word so its operators ("||", ";") survive.
  c.args.push_back("CMD " + quoted_words(command_argv(h.command, shell)));
  if (h.interval) {
    c.args.push_back("--healthcheck-interval");
    c.args.push_back(whole_seconds(*h.interval));
  }
  if (h.timeout) {
    c.args.push_back("--healthcheck-timeout");
    c.args.push_back(whole_seconds(*h.timeout));
  }
  if (h.start_period) {
    c.args.push_back("--healthcheck-start-period");
    c.args.push_back(whole_seconds(*h.start_period));
  }
  if (h.retries) {
    c.args.push_back("--healthcheck-retries");
    c.args.push_back(std::to_string(*h.retries));
  }
  c.args.emplace_back(container);
  return c;
}

std::string BuildahCommand::to_command_string() const {
  std::string out = program;
  for (const auto& a : masked_args(args, hidden_values)) {
    out += ' ';
    if (a.find_first_of(" \"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    for (char c : a) {
      if (c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::string BuildahCommand::debug_text() const {
  std::string out = "BuildahCommand { program: " + builder::debug_text(std::string_view(program)) +
                    ", args: " + builder::debug_text(masked_args(args, hidden_values)) + ", env: " + builder::debug_text(env) + " }";
  return out;
}

}  // namespace korvan::builder
