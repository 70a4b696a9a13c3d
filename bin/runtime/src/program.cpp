#include "bin/runtime/src/program.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/src/log_writer.hpp"
#include "bin/runtime/src/dispatch.hpp"
#include "bin/runtime/src/parser.hpp"
#include "core/src/async.hpp"
#include "core/src/background_threads.hpp"
#include "core/src/orphan_reaper.hpp"
#include "observability/src/log.hpp"
#include "observability/src/setup.hpp"

namespace korvan::cli {

namespace {

void write_all(std::FILE* f, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// The error report goes to standard error only, after whatever the command
// printed on standard output.
int report(const core::Error& err) {
  std::fflush(stdout);
  write_all(stderr, core::render_error_report(err));
  return 1;
}

}  // namespace

obs::ObservabilityConfig observability_config(std::uint8_t verbose, bool console_is_terminal) {
  obs::ObservabilityConfig c;
  switch (verbose) {
    case 0:
      c.logging.level = obs::LogLevel::Warn;
      c.logging.filter = std::string(kDefaultLogFilter);
      break;
    case 1: c.logging.level = obs::LogLevel::Info; break;
    case 2: c.logging.level = obs::LogLevel::Debug; break;
    default: c.logging.level = obs::LogLevel::Trace; break;
  }
  c.logging.format = console_is_terminal ? obs::LogFormat::Pretty : obs::LogFormat::Json;
  c.logging.display_location = true;
  c.logging.display_target = true;
  c.logging.file.reset();
  c.metrics.enabled = true;
  c.metrics.path = "/metrics";
  c.tracing.enabled = false;
  c.tracing.endpoint.reset();
  c.tracing.service_name = "korvan";
  c.tracing.sampling_ratio = 1.0;
  c.tracing.max_queue_size = 2048;
  c.tracing.scheduled_delay_ms = 5000;
  c.tracing.max_export_batch_size = 512;
  return c;
}

int program_main(int argc, char** argv) {
  // This program is also the writer of capped container logs (started by
  // the OCI back-end, one per replica stream); nothing else is set up then.
  if (argc >= 2 && std::string_view(argv[1]) == agent::kLogWriterArg) return agent::log_writer_main(argc, argv);
  // The writer the OCI back-end starts is this very program, even if its
  // file has been replaced since.
  agent::set_log_writer_program("/proc/self/exe");

  // Writes to a closed pipe or socket should fail with EPIPE where they happen
  // rather than kill the process. This sets a disposition, not a handler:
  // every long-running command still waits for its own stop signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A server's descriptors are its connections: take the whole hard limit
  // rather than the conventional soft 1024, as servers do. The proxy derives
  // its connection budget from the result.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto outcome = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->code;
  }
  Cli cli = std::get<Cli>(std::move(outcome));

  auto config = std::make_unique<obs::ObservabilityConfig>(
      observability_config(cli.verbose, ::isatty(STDERR_FILENO) == 1));
  auto guards = obs::init_observability(*config);
  if (!guards)
    return report(std::move(guards).error().with_context("Failed to initialize observability"));

  // A command that only reads and prints (validate) starts no helper
  // processes and does its work in one short task: no orphan reaper and no
  // worker thread, since starting threads was most of its run time.
  const bool read_only = std::holds_alternative<ValidateArgs>(cli.command);

  // Daemonising helpers (s3fs, ...) leave processes behind that end up as
  // our children; without a reaper they would stay zombies for as long as a
  // deployment runs. Failing to become a subreaper only costs that.
  std::unique_ptr<core::OrphanReaping> reaping;
  if (!read_only) {
    auto started = core::OrphanReaping::start();
    if (started) {
      reaping = std::move(*started);
    } else {
      KORVAN_DEBUG("korvan_runtime", "orphan reaping unavailable", {{"error", started.error().flat()}});
    }
  }

  // Its error already names the step ("Failed to start the asynchronous
  // runtime") with the operating-system error as the cause.
  core::Result<std::unique_ptr<core::AsyncRuntime>> runtime =
      read_only ? core::AsyncRuntime::create_on_caller() : core::AsyncRuntime::create();
  if (!runtime) {
    guards->release();
    reaping.reset();
    core::end_background_threads();
    return report(runtime.error());
  }

  core::Status result;
  try {
    result = (*runtime)->block_on(run(std::move(cli)));
  } catch (const std::exception& e) {
    // An exception escaping a command is a bug; report it instead of aborting.
    result = core::Error::make(e.what()).with_context("Command failed unexpectedly");
  }

  // Teardown order: the guards (flushing the log file), the configuration,
  // then the runtime, which waits for blocking jobs already running and joins
  // its pool's threads, the orphan reaper, and last the threads nothing else
  // joins (event loops still serving connections that outlived their server,
  // helpers that finish a destruction). No thread of this program is left
  // running, or still ending, once main returns: the exit-time clean-up of
  // libraries (OpenSSL's) frees per-thread state that an ending thread would
  // still walk.
  guards->release();
  config.reset();
  runtime->reset();
  reaping.reset();
  core::end_background_threads();
  if (!result) return report(result.error());
  return 0;
}

}  // namespace korvan::cli
