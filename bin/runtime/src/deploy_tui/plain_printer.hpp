#pragma once
// The plain deploy progress printer: a thread of its own that turns each
// DeployEvent into text lines on standard output (errors on standard error),
// used when the terminal view is not (--no-tui, output not a terminal), by
// the dry run of deploy and by down.
//
// Every caller, after its last event, calls finish(): it drops the sender the
// printer handle holds (every other sender must be gone too) and waits for the
// thread, so that every event sent has been printed before the command ends.

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "bin/runtime/src/deploy_tui/events.hpp"
#include "core/src/process.hpp"

namespace korvan::cli {

// What the printer and the output watch share: the first failure's errno and
// whom to tell about it.
struct PrinterOutput {
  std::atomic<int> error{0};
  // The failure was a write to standard error (else standard output).
  std::atomic<bool> standard_error{false};
  std::function<void()> on_lost;
  // Records `err` and the stream (the first failure wins) and tells
  // `on_lost` once.
  void lose(int err, bool on_standard_error = false);
};

class PlainPrinter {
 public:
  PlainPrinter(DeploySender sender, std::thread thread, std::shared_ptr<PrinterOutput> output, std::thread watch,
               core::UniqueFd watch_stop)
      : sender_(std::move(sender)),
        thread_(std::move(thread)),
        output_(std::move(output)),
        watch_(std::move(watch)),
        watch_stop_(std::move(watch_stop)) {}
  PlainPrinter(PlainPrinter&&) = default;
  PlainPrinter& operator=(PlainPrinter&&) = delete;
  ~PlainPrinter() { finish(); }

  const DeploySender& sender() const { return sender_; }
  // Closes this handle's sending end and waits until everything is printed.
  void finish();
  // After finish(): whether some output could not be written (a closed pipe).
  // The events after the failure were dropped unprinted, and the command
  // must not report success.
  bool output_failed() const { return output_error() != 0; }
  // The errno of that failure; 0 when everything was written.
  int output_error() const { return output_ ? output_->error.load() : 0; }
  // The stream that failed: "Standard error" or "Standard output".
  const char* failed_stream() const {
    return output_ && output_->standard_error.load() ? "Standard error" : "Standard output";
  }

 private:
  DeploySender sender_;
  std::thread thread_;
  std::shared_ptr<PrinterOutput> output_;
  // Watches standard output for its reader going away while nothing is
  // printed; ended through the eventfd `watch_stop_` (none: no watch).
  std::thread watch_;
  core::UniqueFd watch_stop_;
};

// Starts the printer; colour is on when standard output is a terminal now.
// `on_output_lost`, when given, is called once, from a thread of the
// printer's, as soon as the reader of standard output is known to be gone: a
// write failed, or (standard output being a pipe or socket) its reader closed
// it while nothing was being printed. The command learns of it then, not
// only at its end.
PlainPrinter spawn_plain_printer(std::function<void()> on_output_lost = {});

// The printer body: prints every event until the channel is closed and empty.
// A write error ends it; it then returns the write's errno (0 when everything
// was printed), leaving the report to the command, and sets `failed_on_err`
// (when given) to whether the failed write was to `err`. Events sent after
// that are dropped by the channel, so the senders never wait on it.
int run_plain_printer(DeployReceiver receiver, bool colour, std::FILE* out, std::FILE* err,
                      bool* failed_on_err = nullptr);

}  // namespace korvan::cli
