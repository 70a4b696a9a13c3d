// `korvan spec dump`: reads and validates a spec file and prints it again with
// every default filled in, as YAML or (with --format json) as JSON.

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "bin/runtime/src/commands/commands.hpp"
#include "spec/src/reader.hpp"
#include "spec/src/writer.hpp"

namespace korvan::cli {

namespace {

core::Result<std::string> read_text_file(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Error::from_errno(errno ? errno : ENOENT);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return core::Error::from_errno(errno ? errno : EIO);
  return text.str();
}

core::Status run_dump(const SpecDumpArgs& args) {
  auto text = read_text_file(args.spec).context("Failed to read specification file");
  if (!text) return std::move(text).error();
  auto spec = spec::parse_and_validate_spec(*text).context("Failed to parse specification");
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
