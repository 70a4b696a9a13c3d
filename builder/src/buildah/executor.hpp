#pragma once
// BuildahExecutor runs buildah commands for one image builder.
//
// Contract:
//   - Every command runs the executor's `buildah_path` (the command's own
//     `program` text is ignored) with the set global options first
//     ("--storage-driver", "--root", "--runroot", in that order), then the
//     command's arguments, and the command's `env` entries added to our
//     environment. Standard input is /dev/null; both output streams are pipes.
//   - A non-zero exit status (or death by a signal, exit code -1) is a result,
//     not an error: only failing to start or to watch the child is `IoError`.
//     `execute_checked` turns a non-zero exit into `BuildahExecution`.
//   - Cancelling the awaiting coroutine kills the child's whole process group
//     and reaps it. `execute_streaming` (the instructions' commands) does
//     more, and so does its optional time-out (off unless set): buildah is
//     asked to stop (SIGTERM), given a short grace, then every descendant is
//     killed, also a RUN step's processes outside the group, and the OCI
//     runtime container of the step deleted; every one of these waits is
//     asynchronous (no event loop blocks), and the cancellation goes on to
//     the caller once the command is gone.
//   - The executor holds no mutable state: several commands may run at once
//     from one executor, each on its caller's executor.
// Log target "korvan_builder::buildah::executor".

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "builder/src/buildah/command.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/process.hpp"

namespace korvan::obs {
class Span;
}  // namespace korvan::obs

namespace korvan::builder {

struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;  // exit status, or -1 after a signal
  bool operator==(const CommandOutput&) const = default;
};

// Called once per output line, without its line end, on the caller's task.
using LineHandler = std::function<void(std::string_view line, bool is_stderr)>;

class BuildahExecutor {
 public:
  explicit BuildahExecutor(std::filesystem::path buildah_path) : buildah_path_(std::move(buildah_path)) {}

  const std::filesystem::path& buildah_path() const { return buildah_path_; }
  std::optional<std::string> storage_driver;
  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> runroot;
  // Longest run of one command; unset means no limit.
  std::optional<std::chrono::nanoseconds> timeout;
  // The span each command's own span opens inside (the build's), or none:
  // the caller's coroutine cannot keep its span entered across the command.
  // Borrowed; it outlives every command run through this executor.
  const obs::Span* parent_span = nullptr;

  // The child as it will be started (argv and extra environment).
  core::ProcessOptions build_command(const BuildahCommand& cmd) const;

  // Runs to the end, collecting both streams whole (decoded as UTF-8 with
  // invalid sequences replaced, otherwise unchanged).
  core::Task<core::Result<CommandOutput>> execute(const BuildahCommand& cmd) const;
  // As execute(), but a non-zero exit is `BuildahExecution` (command text,
  // exit code, untrimmed standard error).
  core::Task<core::Result<CommandOutput>> execute_checked(const BuildahCommand& cmd) const;
  // Reads both streams line by line while the child runs and hands every line
  // to `on_line`; lines still unread when the child ends come afterwards, all
  // of standard output first. The collected texts hold each line followed by
  // one "\n" ("\r\n" becomes "\n"); a line that is not valid UTF-8 is logged
  // and dropped.
  core::Task<core::Result<CommandOutput>> execute_streaming(const BuildahCommand& cmd,
                                                            LineHandler on_line) const;
  // "commit" through execute_checked; the image id is its trimmed output.
  core::Task<core::Result<std::string>> commit_image(const std::string& container, const std::string& image,
                                                     const std::optional<std::string>& format,
                                                     bool squash) const;

 private:
  // execute_streaming's body; the public call runs it on a strand.
  core::Task<core::Result<CommandOutput>> execute_streaming_serial(const BuildahCommand& cmd,
                                                                   LineHandler on_line) const;

  std::filesystem::path buildah_path_;
};

// Text with white space removed at both ends.
std::string trim_text(std::string_view s);

}  // namespace korvan::builder
