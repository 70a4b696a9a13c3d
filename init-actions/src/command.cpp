#include "init-actions/src/command.hpp"

#include "core/src/process.hpp"
#include "core/src/utf8.hpp"

namespace korvan::init_actions {

core::Task<ActionStatus> run_command_action(Run action) {
  core::ProcessOptions opts;
  opts.argv = {"sh", "-c", action.command};
  // The command runs in a process group of its own (so a time-out ends all of
  // it); reading the terminal from there would only stop it until then.
  opts.in = core::Stdio::null();
  opts.out = core::Stdio::pipe();
  opts.err = core::Stdio::pipe();
  opts.timeout = action.timeout.to_chrono();
  auto out = co_await core::run_process(std::move(opts));
  if (!out) co_return InitActionError::command_failed(action.command, -1, "", out.error().flat());
  // A zero limit has passed as soon as the command has started.
  if (out->timed_out || action.timeout.is_zero()) co_return InitActionError::timeout(action.timeout);
  if (out->status.success()) co_return std::nullopt;
  const std::int32_t code = out->status.exited() ? out->status.code : -1;
  co_return InitActionError::command_failed(action.command, code, core::lossy_utf8(out->out),
                                            core::lossy_utf8(out->err));
}

}  // namespace korvan::init_actions
