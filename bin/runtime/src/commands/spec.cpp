// `korvan spec dump`: reads and validates a spec file and prints it again with
// every default filled in, as YAML or (with --format json) as JSON.

#include <cstdio>
#include <string>
#include <variant>

#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/util.hpp"
#include "spec/src/reader.hpp"
#include "spec/src/writer.hpp"

namespace korvan::cli {

namespace {

core::Status run_dump(const SpecDumpArgs& args) {
  // Read as validate and deploy read a spec: a regular file of bounded size.
  auto read = read_spec_text(args.spec);
  if (auto* e = std::get_if<spec::SpecError>(&read))
    return e->to_error().with_context("Failed to read specification file");
  const std::string& text = std::get<std::string>(read);
  auto spec = spec::parse_and_validate_spec(text).context("Failed to parse specification");
  if (!spec) return std::move(spec).error();

  std::string format = args.format;
  for (char& c : format)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The dump is for a terminal: secret values are shown masked. The writers
  // themselves keep them, for callers that must read the text back.
  const spec::WriteOptions options{.mask_secrets = true};
  core::Result<std::string> out = format == "json"
                                      ? spec::write_spec_json(*spec, options).context("Failed to serialize as JSON")
                                      : spec::write_spec_yaml(*spec, options).context("Failed to serialize as YAML");
  if (!out) return std::move(out).error();
  // Nothing is printed until the whole text exists.
  *out += '\n';
  std::fwrite(out->data(), 1, out->size(), stdout);
  std::fflush(stdout);
  return core::ok();
}

}  // namespace

core::Task<core::Status> run_spec(const SpecCommands& command, const Cli& cli) {
  co_return std::visit([](const auto& args) { return run_dump(args); }, command);
}

}  // namespace korvan::cli
