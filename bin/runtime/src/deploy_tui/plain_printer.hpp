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
#include <memory>
#include <thread>

#include "bin/runtime/src/deploy_tui/events.hpp"

namespace korvan::cli {

class PlainPrinter {
 public:
  PlainPrinter(DeploySender sender, std::thread thread, std::shared_ptr<std::atomic<bool>> failed)
      : sender_(std::move(sender)), thread_(std::move(thread)), failed_(std::move(failed)) {}
  PlainPrinter(PlainPrinter&&) = default;
  PlainPrinter& operator=(PlainPrinter&&) = delete;
  ~PlainPrinter() { finish(); }

  const DeploySender& sender() const { return sender_; }
  // Closes this handle's sending end and waits until everything is printed.
  void finish();
  // After finish(): whether some output could not be written (a closed pipe).
  // The events after the failure were dropped unprinted, and the command
  // must not report success.
  bool output_failed() const { return failed_ && failed_->load(); }

 private:
  DeploySender sender_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> failed_;
};

// Starts the printer; colour is on when standard output is a terminal now.
PlainPrinter spawn_plain_printer();

// The printer body: prints every event until the channel is closed and empty.
// A write error ends it after reporting "failed printing to <stream>: <error>";
// it then returns false (true when everything was printed). Events sent after
// that are dropped by the channel, so the senders never wait on it.
bool run_plain_printer(DeployReceiver receiver, bool colour, std::FILE* out, std::FILE* err);

}  // namespace korvan::cli
