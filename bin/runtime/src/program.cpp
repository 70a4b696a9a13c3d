#include "bin/runtime/src/program.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "bin/runtime/src/dispatch.hpp"
#include "bin/runtime/src/parser.hpp"
#include "core/src/async.hpp"

namespace korvan::cli {

namespace {

void write_all(std::FILE* f, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

int report(const core::Error& err) {
  std::fflush(stdout);
  write_all(stderr, core::render_error_report(err));
  return 1;
}

}  // namespace

int program_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto outcome = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->code;
  }
  Cli cli = std::get<Cli>(std::move(outcome));

  auto runtime = core::AsyncRuntime::create();
  if (!runtime) return report(std::move(runtime).error());
  core::Status result = (*runtime)->block_on(run(std::move(cli)));
  runtime->reset();
  if (!result) return report(result.error());
  return 0;
}

}  // namespace korvan::cli
