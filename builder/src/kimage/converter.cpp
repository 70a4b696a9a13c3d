#include "builder/src/kimage/converter.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

#include "builder/src/error.hpp"

namespace korvan::builder {

namespace {

core::Error invalid(std::string text) { return build_error::kimagefile_validation(text); }

// The image-setting keys that a single image, a stage, and (appended to the
// last stage) the staged image itself share.
struct Settings {
  const StringMap* env;
  const std::optional<std::string>* workdir;
  const StringMap* labels;
  const std::optional<KExpose>* expose;
  const std::optional<std::string>* user;
  const std::vector<std::string>* volumes;
  const std::optional<KHealthcheck>* healthcheck;
  const std::optional<std::string>* stopsignal;
  const std::optional<KCommand>* entrypoint;
  const std::optional<KCommand>* cmd;
};

template <class T>
Settings settings_of(const T& t) {
  return {&t.env,  &t.workdir, &t.labels,     &t.expose,     &t.user,
          &t.volumes, &t.healthcheck, &t.stopsignal, &t.entrypoint, &t.cmd};
}

// Env and Workdir first, then the steps (when given), then the rest in order.
core::Status append_settings(const Settings& s, const std::vector<KStep>* steps, std::vector<Instruction>& out) {
  if (!s.env->empty()) out.push_back(Instruction::env(EnvInstruction{*s.env}));
  if (*s.workdir) out.push_back(Instruction::workdir(**s.workdir));
  if (steps) {
    for (const auto& step : *steps) {
      auto i = kimage_step_to_instruction(step);
      if (!i) return std::move(i).error();
      out.push_back(std::move(*i));
    }
  }
  if (!s.labels->empty()) out.push_back(Instruction::label(LabelMap(s.labels->begin(), s.labels->end())));
  if (*s.expose) {
    auto ports = convert_expose(**s.expose);
    if (!ports) return std::move(ports).error();
    for (auto& p : *ports) out.push_back(std::move(p));
  }
  if (*s.user) out.push_back(Instruction::user(**s.user));
  if (!s.volumes->empty()) out.push_back(Instruction::volume(*s.volumes));
  if (*s.healthcheck) {
    auto h = convert_healthcheck(**s.healthcheck);
    if (!h) return std::move(h).error();
    out.push_back(std::move(*h));
  }
  if (*s.stopsignal) out.push_back(Instruction::stopsignal(**s.stopsignal));
  if (*s.entrypoint) out.push_back(Instruction::entrypoint(convert_command(**s.entrypoint)));
  if (*s.cmd) out.push_back(Instruction::cmd(convert_command(**s.cmd)));
  return core::ok();
}

ArgInstruction arg_of(const std::string& name, const std::string& value) {
  return ArgInstruction{name, value.empty() ? std::nullopt : std::optional<std::string>(value)};
}

std::optional<std::uint16_t> port_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

ShellOrExec convert_command(const KCommand& command) {
  if (auto* s = std::get_if<std::string>(&command.value)) return ShellOrExec::shell(*s);
  return ShellOrExec::exec(std::get<std::vector<std::string>>(command.value));
}

core::Result<Instruction> kimage_step_to_instruction(const KStep& step) {
  if (step.run) {
    RunInstruction r;
    r.command = convert_command(*step.run);
    for (const auto& c : step.cache) {
      CacheMount m;
      m.target = c.target;
      m.id = c.id;
      m.readonly = c.readonly;
      m.sharing = c.sharing == "shared"    ? CacheSharing::Shared
                  : c.sharing == "private" ? CacheSharing::Private
                                           : CacheSharing::Locked;
      r.mounts.emplace_back(std::move(m));
    }
    return Instruction::run(std::move(r));
  }
  if (step.copy) {
    CopyInstruction c;
    c.sources = step.copy->paths();
    c.destination = step.to.value_or("");
    c.from = step.from;
    c.chown = step.owner;
    c.chmod = step.chmod;
    return Instruction::copy(std::move(c));
  }
  if (step.add) {
    AddInstruction a;
    a.sources = step.add->paths();
    a.destination = step.to.value_or("");
    a.chown = step.owner;
    a.chmod = step.chmod;
    return Instruction::add(std::move(a));
  }
  if (step.env) return Instruction::env(EnvInstruction{*step.env});
  if (step.workdir) return Instruction::workdir(*step.workdir);
  if (step.user) return Instruction::user(*step.user);
  return invalid("step has no recognised instruction (run, copy, add, env, workdir, user)");
}

core::Result<std::vector<Instruction>> convert_expose(const KExpose& expose) {
  std::vector<Instruction> out;
  if (auto* one = std::get_if<std::uint16_t>(&expose)) {
    out.push_back(Instruction::expose(ExposeInstruction{*one, ExposeProtocol::Tcp}));
    return out;
  }
  for (const auto& spec : std::get<std::vector<KPortSpec>>(expose)) {
    if (auto* n = std::get_if<std::uint16_t>(&spec)) {
      out.push_back(Instruction::expose(ExposeInstruction{*n, ExposeProtocol::Tcp}));
      continue;
    }
    const std::string& text = std::get<std::string>(spec);
    auto slash = text.find('/');
    if (slash == std::string::npos)
      return invalid("invalid port spec '" + text + "', expected format '<port>/<protocol>'");
    auto port = port_number(std::string_view(text).substr(0, slash));
    if (!port) return invalid("invalid port number: '" + text.substr(0, slash) + "'");
    std::string proto = text.substr(slash + 1);
    std::transform(proto.begin(), proto.end(), proto.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(Instruction::expose(ExposeInstruction{*port, proto == "udp" ? ExposeProtocol::Udp : ExposeProtocol::Tcp}));
  }
  return out;
}

core::Result<std::optional<core::Duration>> parse_duration_field(const std::optional<std::string>& text,
                                                                 std::string_view label) {
  if (!text) return std::optional<core::Duration>();
  auto d = core::parse_duration(*text);
  if (!d) return invalid("invalid " + std::string(label) + " '" + *text + "': " + d.error().message());
  return std::optional<core::Duration>(*d);
}

core::Result<Instruction> convert_healthcheck(const KHealthcheck& check) {
  HealthCheck h;
  h.command = convert_command(check.cmd);
  auto interval = parse_duration_field(check.interval, "healthcheck interval");
  if (!interval) return std::move(interval).error();
  auto timeout = parse_duration_field(check.timeout, "healthcheck timeout");
  if (!timeout) return std::move(timeout).error();
  auto start = parse_duration_field(check.start_period, "healthcheck start_period");
  if (!start) return std::move(start).error();
  h.interval = *interval;
  h.timeout = *timeout;
  h.start_period = *start;
  h.retries = check.retries;
  return Instruction::healthcheck(HealthcheckInstruction{std::move(h)});
}

core::Result<Dockerfile> kimage_to_dockerfile(const KImage& image) {
  Dockerfile df;
  for (const auto& [name, value] : image.args) df.global_args.push_back(arg_of(name, value));  // map: byte order

  if (image.base) {
    Stage stage;
    stage.index = 0;
    stage.platform = image.platform;
    stage.base_image = ImageRef::parse(*image.base);
    auto st = append_settings(settings_of(image), &image.steps, stage.instructions);
    if (!st) return std::move(st).error();
    df.stages.push_back(std::move(stage));
    return df;
  }
  if (image.stages) {
    const auto& stages = *image.stages;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      const auto& [name, ks] = stages[i];
      if (!ks.base && !ks.build) return invalid("stage '" + name + "': must have 'base' or 'build' set");
      if (!ks.base)
        return invalid("stage '" + name +
                       "': 'build' directive was not resolved to a 'base' image. This is an internal error.");
      Stage stage;
      stage.index = i;
      stage.name = name;
      stage.platform = ks.platform;
      const bool names_stage =
          std::any_of(stages.begin(), stages.end(), [&](const auto& s) { return s.first == *ks.base; });
      stage.base_image = names_stage ? ImageRef::stage(*ks.base) : ImageRef::parse(*ks.base);
      for (const auto& [arg, value] : ks.args) stage.instructions.push_back(Instruction::arg(arg_of(arg, value)));
      auto st = append_settings(settings_of(ks), &ks.steps, stage.instructions);
      if (!st) return std::move(st).error();
      df.stages.push_back(std::move(stage));
    }
    if (!df.stages.empty()) {
      auto st = append_settings(settings_of(image), nullptr, df.stages.back().instructions);
      if (!st) return std::move(st).error();
    }
    return df;
  }
  if (!image.build) return invalid("KImage must have 'base', 'build', or 'stages' set to convert to a Dockerfile");
  return invalid(
      "KImage has 'build' set but it was not resolved to a 'base' image. This is an internal error \xE2\x80\x94 "
      "build directives must be resolved before conversion.");
}

}  // namespace korvan::builder
