#include <fmt/format.h>

#include "bin/runtime/src/commands/commands.hpp"
#include "observability/src/log.hpp"

namespace korvan::cli {

// Log streaming is not built yet: the command echoes the request and points the
// user at the container engine's own log tools.
core::Task<core::Status> run_logs(const LogsArgs& args, const Cli& cli) {
  if (args.instance) {
    KORVAN_INFO("korvan_runtime::commands::lifecycle", "Fetching logs",
                {{"deployment", args.deployment},
                 {"service", args.service},
                 {"lines", args.lines},
                 {"follow", args.follow},
                 {"instance", *args.instance}});
  } else {
    KORVAN_INFO("korvan_runtime::commands::lifecycle", "Fetching logs",
                {{"deployment", args.deployment},
                 {"service", args.service},
                 {"lines", args.lines},
                 {"follow", args.follow}});
  }
  std::string out = fmt::format("Log streaming for {}/{}\n", args.deployment, args.service);
  out += fmt::format("Lines: {}, Follow: {}\n", args.lines, args.follow ? "true" : "false");
  if (args.instance) out += fmt::format("Instance: {}\n", *args.instance);
  out += "\n[Log streaming not yet implemented]\n";
  out += "Use 'docker logs' or 'ctr tasks logs' for container logs\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  co_return core::ok();
}

}  // namespace korvan::cli
