#include <charconv>
#include <cstdio>

#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "bin/runtime/src/util.hpp"
#include "bin/runtime/src/commands/deployment_plan.hpp"
#include "observability/src/log.hpp"
#include "spec/src/validate.hpp"

namespace korvan::cli {
namespace {

// Shortest text that reads back to the same number, no exponent: 1.0 is "1".
std::string shortest(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string render_deployment_plan(const spec::DeploymentSpec& spec) {
  std::string out = "\n=== Deployment Plan ===\n";
  out += "Deployment: " + spec.deployment + "\n";
  out += "Version: " + spec.version + "\n";
  out += "Services: " + std::to_string(spec.services.size()) + "\n\n";
  for (const auto& name : spec::service_names(spec)) {
    const auto& s = spec.services.at(name);
    out += "  Service: " + name + "\n";
    out += "    Image: " + s.image.name + "\n";
    out += "    Type: " + std::string(spec::variant_name(s.rtype)) + "\n";
    if (const auto* a = std::get_if<spec::ScaleSpec::Adaptive>(&s.scale.value)) {
      out += "    Scale: adaptive (" + std::to_string(a->min) + "-" + std::to_string(a->max) + " replicas)\n";
    } else if (const auto* f = std::get_if<spec::ScaleSpec::Fixed>(&s.scale.value)) {
      out += "    Scale: fixed (" + std::to_string(f->replicas) + " replicas)\n";
    } else {
      out += "    Scale: manual\n";
    }
    if (s.resources.cpu || s.resources.memory) {
      out += "    Resources:";
      if (s.resources.cpu) out += " cpu=" + shortest(*s.resources.cpu);
      if (s.resources.memory) out += " memory=" + *s.resources.memory;
      out += "\n";
    }
    if (!s.endpoints.empty()) {
      out += "    Endpoints:\n";
      for (const auto& e : s.endpoints)
        out += "      - " + e.name + " (" + std::string(spec::variant_name(e.protocol)) + ":" +
               std::to_string(e.port) + ", " + std::string(spec::variant_name(e.expose)) + ")\n";
    }
    if (!s.depends.empty()) {
      out += "    Dependencies:\n";
      for (const auto& d : s.depends)
        out += "      - " + d.service + " (" + std::string(spec::variant_name(d.condition)) + ")\n";
    }
    out += "\n";
  }
  return out;
}

core::Task<core::Status> run_validate(const ValidateArgs& args, const Cli& cli) {
  auto path = find_spec_file(args.spec_path);
  if (!path) co_return std::move(path).error();
  KORVAN_INFO("korvan_runtime::commands::lifecycle", "Validating spec file", {{"path", path->string()}});
  auto spec = load_spec(*path, replicas_bind_host_ports(cli));
  if (!spec) {
    // The verdict on standard output; the error itself is reported once, by
    // the entry point, on standard error.
    print("Spec validation: FAILED\n");
    co_return std::move(spec).error();
  }
  std::string warnings;
  for (const auto& unused : spec::unused_scale_targets(*spec)) warnings += "Warning: " + unused + "\n";
  print("Spec validation: PASSED\n" + warnings + render_deployment_plan(*spec));
  co_return core::ok();
}

}  // namespace korvan::cli
