// `korvan build`: one container image from a build context, through the image
// builder, with its progress in the interactive build view when standard
// output is a terminal and plain output was not asked for, else as plain
// lines. Ctrl+C (the view's key, or the signal), SIGTERM and SIGHUP (the
// terminal closed) cancel the build: the build tool and every process of the
// running step are killed, the build's working containers removed, and the
// command fails with "Build cancelled".

#include "bin/runtime/src/commands/build.hpp"

#include <boost/asio/this_coro.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>
#include <utility>

#include "bin/runtime/src/build_tui/build_terminal.hpp"
#include "bin/runtime/src/commands/commands.hpp"
#include "bin/runtime/src/dispatch.hpp"
#include "builder/src/builder.hpp"
#include "builder/src/plain_output.hpp"
#include "observability/src/log.hpp"
#include "tui/src/colors.hpp"

namespace korvan::cli {

namespace fs = std::filesystem;

namespace {

// Whether `file` (/etc/subuid or /etc/subgid: "user:start:count" lines, the
// user by name or number) gives the user a range of ids.
bool has_subordinate_ids(const fs::path& file, const std::string& name, unsigned uid) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string owner = line.substr(0, first);
    if (owner != name && owner != std::to_string(uid)) continue;
    const std::string count = line.substr(second + 1);
    if (!count.empty() && count.find_first_not_of("0123456789") == std::string::npos &&
        count.find_first_not_of('0') != std::string::npos)
      return true;
  }
  return false;
}

}  // namespace

core::Status check_build_privileges(unsigned euid, const fs::path& subuid, const fs::path& subgid) {
  if (euid == 0) return core::ok();
  // buildah without root works in a user namespace that maps the subordinate
  // ids these files give the user; without them it cannot build.
  std::string name = std::to_string(euid);
  if (const passwd* pw = ::getpwuid(euid); pw && pw->pw_name) name = pw->pw_name;
  if (has_subordinate_ids(subuid, name, euid) && has_subordinate_ids(subgid, name, euid)) return core::ok();
  return core::Error::make("korvan build needs root here: buildah without root needs subordinate user and group ids "
                           "for user '" + name + "' in " + subuid.string() + " and " + subgid.string() +
                           ". Run it as root (for example with sudo), or give the user id ranges there "
                           "(usermod --add-subuids 100000-165535 --add-subgids 100000-165535 " + name + ").");
}

namespace {

constexpr std::string_view kLog = "korvan_runtime::commands::build";

bool present(const fs::path& dir, const char* name) {
  std::error_code ec;
  return fs::exists(dir / name, ec);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

std::string result_text(const builder::BuiltImage& image) {
  std::string out = "\nBuilt image: " + image.image_id + "\n";
  for (const auto& t : image.tags) out += "  Tagged: " + t + "\n";
  out += "Build time: " + std::to_string(image.build_time_ms) + "ms\n";
  return out;
}

}  // namespace

std::optional<builder::RuntimeTemplate> detect_runtime_template(const fs::path& context) {
  using builder::RuntimeTemplate;
  if (present(context, "package.json")) {
    if (present(context, "bun.lockb")) return RuntimeTemplate::Bun;
    if (present(context, "deno.json") || present(context, "deno.jsonc")) return RuntimeTemplate::Deno;
    return RuntimeTemplate::Node20;
  }
  if (present(context, "deno.json") || present(context, "deno.jsonc") || present(context, "deno.lock"))
    return RuntimeTemplate::Deno;
  if (present(context, "Cargo.toml")) return RuntimeTemplate::Rust;
  for (const char* f : {"pyproject.toml", "requirements.txt", "setup.py", "Pipfile", "poetry.lock"})
    if (present(context, f)) return RuntimeTemplate::Python312;
  if (present(context, "go.mod")) return RuntimeTemplate::Go;
  return std::nullopt;
}

std::map<std::string, std::string> parse_build_args(const std::vector<std::string>& args, std::ostream& warnings) {
  std::map<std::string, std::string> out;
  for (const auto& arg : args) {
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      KORVAN_WARN(kLog, "Invalid build-arg format, expected KEY=VALUE", {{"arg", arg}});
      warnings << "Warning: invalid build-arg '" << arg << "', expected KEY=VALUE\n";
      continue;
    }
    out.insert_or_assign(arg.substr(0, eq), arg.substr(eq + 1));
  }
  return out;
}

core::Task<core::Status> run_build(const BuildArgs& args, const Cli& cli) {
  // Before anything is started or written.
  if (auto allowed = check_build_privileges(::geteuid()); !allowed) co_return allowed;
  KORVAN_INFO(kLog, "Starting build",
              {{"context", args.context.string()}, {"tags", joined(args.tags)},
               {"runtime", args.runtime.value_or("")}, {"runtime_auto", args.runtime_auto}});

  std::optional<builder::RuntimeTemplate> runtime;
  if (args.runtime_auto) {
    KORVAN_INFO(kLog, "Auto-detecting runtime from project files");
    runtime = detect_runtime_template(args.context);
  } else if (args.runtime) {
    runtime = builder::runtime_template_from_name(*args.runtime);
    if (!runtime) {
      std::vector<std::string> names;
      for (const auto& t : builder::list_templates()) names.emplace_back(t.name);
      co_return core::Error::make("Unknown runtime: '" + *args.runtime + "'. Available runtimes: " + joined(names));
    }
    KORVAN_INFO(kLog, "Using specified runtime template",
                {{"runtime", std::string(builder::template_info(*runtime).name)}});
  }
  const auto build_args = parse_build_args(args.build_args, std::cerr);

  auto channel = builder::build_event_channel();
  auto created = co_await builder::ImageBuilder::create(args.context);
  if (!created) co_return std::move(created).error().with_context("Failed to create image builder");
  builder::ImageBuilder b = std::move(*created).with_events(std::move(channel.first));
  if (args.file) b = std::move(b).dockerfile(*args.file);
  if (args.kimagefile) b = std::move(b).kimagefile(*args.kimagefile);
  if (runtime) b = std::move(b).runtime(*runtime);
  if (args.target) b = std::move(b).target(*args.target);
  for (const auto& t : args.tags) b = std::move(b).tag(t);
  b = std::move(b).build_args(build_args);
  if (args.no_cache) b = std::move(b).no_cache();
  if (args.push) b = std::move(b).push();

  auto cancel = std::make_shared<core::AsyncEvent>();
  const auto stop_signals = cancel_on_stop_signals(co_await boost::asio::this_coro::executor, cancel);
  core::Result<builder::BuiltImage> built = core::Error::make("Build not run");
  if (!args.no_tui && stdout_is_terminal()) {
    built = co_await run_build_with_tui(builder::ImageBuilder::build(std::move(b)), std::move(channel.second), cancel);
  } else {
    // The progress lines are written by a thread of their own, which stops
    // once the build is over and the builder, holding the only sender, is
    // gone.
    // Colour only where the lines go to a terminal, never into a pipe or file.
    const builder::PlainBuildOutput printer(args.verbose_build,
                                            tui::colors_enabled() && ::isatty(STDOUT_FILENO) == 1 &&
                                                ::isatty(STDERR_FILENO) == 1);
    std::thread printing([&printer, rx = std::move(channel.second)]() mutable {
      while (auto e = rx.recv()) printer.handle_event(*e);
    });
    built = co_await run_cancellable_build(builder::ImageBuilder::build(std::move(b)), cancel);
    co_await core::run_blocking([&printing] { printing.join(); });
  }
  if (!built) co_return std::move(built).error().with_context("Build failed");
  const std::string text = result_text(*built);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  co_return core::ok();
}

}  // namespace korvan::cli
