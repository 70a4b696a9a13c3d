#include <fmt/format.h>

#include <cstdio>

#include "agent/src/create_runtime.hpp"
#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/commands/runtime_choice.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli {

// Tells which back-end `--runtime` selects and whether it comes up here: the
// back-end is built once, as a deployment would but creating nothing on
// disk, and released again. A back-end that does not come up is the
// command's error (exit status 1).
core::Task<core::Status> run_status(const StatusArgs&, const Cli& cli) {
  KORVAN_INFO("korvan_runtime::commands::lifecycle", "Checking runtime status");
  std::string out = "\n=== Korvan Runtime Status ===\n";
  out += fmt::format("Runtime: {}\n", runtime_kind_name(cli.runtime));

  const char* ready = "";
  const char* unavailable = "";
  switch (cli.runtime) {
    case RuntimeKind::Docker:
      ready = "Status: Docker runtime ready";
      unavailable = "Status: Docker runtime unavailable";
      break;
    case RuntimeKind::Auto:
      out += "Status: Auto-detect mode\n";
      ready = "Status: Runtime auto-detected and ready";
      unavailable = "Status: No suitable runtime found";
      break;
    case RuntimeKind::Oci:
      out += fmt::format("State Dir: {}\n", cli.state_dir.string());
      ready = "Status: In-process OCI runtime ready";
      unavailable = "Status: In-process OCI runtime unavailable";
      break;
    case RuntimeKind::Wasm:
      out += fmt::format("State Dir: {}\n", cli.state_dir.string());
      ready = "Status: WebAssembly runtime ready";
      unavailable = "Status: WebAssembly runtime unavailable";
      break;
  }
  // What is known so far is shown before the (possibly slow) check.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);

  out.clear();
  core::Status verdict = core::ok();
  {
    // Built for inspection: the check creates nothing on disk.
    auto runtime = co_await agent::create_runtime(runtime_config_for_inspection(cli));
    if (runtime.has_value()) {
      out += fmt::format("{}\n", ready);
    } else {
      out += fmt::format("{}\n", unavailable);
      verdict = std::move(runtime).error();
    }
  }  // the back-end was held only for the check
  out += "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // An unavailable back-end is the command's failure: the entry point reports
  // it once on standard error and the exit status says so.
  co_return verdict;
}

}  // namespace korvan::cli
