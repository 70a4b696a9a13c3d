#include "bin/runtime/src/deploy_tui/plain_printer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace korvan::cli {
namespace {

enum class Style { Bold, Dim, Red, Green, Yellow, Cyan };

class Lines {
 public:
  Lines(bool colour, std::FILE* out, std::FILE* err) : colour_(colour), out_(out), err_(err) {}

  std::string styled(std::string_view text, Style s) const {
    if (!colour_) return std::string(text);
    static constexpr const char* kCodes[] = {"\x1b[1m", "\x1b[2m", "\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[36m"};
    return std::string(kCodes[static_cast<int>(s)]) + std::string(text) + "\x1b[0m";
  }
  std::string ok() const { return styled("v", Style::Green); }
  std::string failure() const { return styled("x", Style::Red); }
  std::string arrow() const { return styled("->", Style::Dim); }
  std::string progress() const { return styled("..", Style::Dim); }

  // False once a write failed; error() then holds its errno.
  bool out(const std::string& line) { return write(out_, line); }
  bool err(const std::string& line) { return write(err_, line); }
  int error() const { return error_; }
  // Whether the failed write was to the error stream.
  bool failed_on_err() const { return failed_on_err_; }

 private:
  bool write(std::FILE* f, const std::string& line) {
    std::string text = line + "\n";
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
      error_ = errno != 0 ? errno : EIO;
      failed_on_err_ = f == err_;
      return false;
    }
    return true;
  }

  int error_ = 0;
  bool failed_on_err_ = false;

  bool colour_;
  std::FILE* out_;
  std::FILE* err_;
};

struct Printer {
  Lines& l;

  bool operator()(const DeployEvent::DeploymentStarted& e) {
    bool ok = l.out("") && l.out(l.styled("=== Deployment Plan ===", Style::Bold)) &&
              l.out("Deployment: " + l.styled(e.deployment_name, Style::Cyan)) && l.out("Version: " + e.version) &&
              l.out("Services: " + std::to_string(e.services.size())) && l.out("");
    for (const auto& s : e.services) {
      if (!ok) break;
      ok = l.out("  Service: " + l.styled(s.name, Style::Bold)) && l.out("    Image: " + s.image) &&
           l.out("    Scale: " + s.scale);
      if (ok && !s.endpoints.empty()) {
        ok = l.out("    Endpoints:");
        for (const auto& ep : s.endpoints) ok = ok && l.out("      - " + ep);
      }
      ok = ok && l.out("");
    }
    return ok;
  }
  bool operator()(const DeployEvent::InfraPhaseStarted& e) {
    return l.out(l.styled("-> Starting " + std::string(to_string(e.phase)) + "...", Style::Dim));
  }
  bool operator()(const DeployEvent::InfraPhaseComplete& e) {
    const std::string phase(to_string(e.phase));
    if (e.success) return l.out("  " + l.ok() + " " + phase + (e.message ? " (" + *e.message + ")" : ""));
    return l.out(l.styled("  " + l.failure() + " " + phase + " failed" + (e.message ? ": " + *e.message : ""),
                          Style::Yellow));
  }
  bool operator()(const DeployEvent::ServiceDeployStarted& e) {
    return l.out("") && l.out(l.styled("-> Deploying service: " + e.name, Style::Cyan));
  }
  bool operator()(const DeployEvent::ServiceRegistered& e) { return l.out("  " + l.ok() + " " + e.name + " registered"); }
  bool operator()(const DeployEvent::ServiceScaling& e) {
    return l.out("  " + l.arrow() + " Scaling " + e.name + " to " + std::to_string(e.target_replicas) + " replica(s)...");
  }
  bool operator()(const DeployEvent::ServiceReplicaUpdate& e) {
    const bool short_of_health = e.healthy && *e.healthy < e.desired;
    if (e.running == e.desired && !short_of_health) return true;
    return l.out("  " + l.progress() + " " + e.name + " " + replica_text(e.running, e.desired, e.healthy));
  }
  bool operator()(const DeployEvent::ServiceDeployComplete& e) {
    return l.out("  " + l.ok() + " " + e.name + " running (" + std::to_string(e.replicas) + " replicas)");
  }
  bool operator()(const DeployEvent::ServiceFailed& e) {
    return l.err(l.styled("  " + l.failure() + " " + e.name + " FAILED: " + e.error, Style::Red));
  }
  bool operator()(const DeployEvent::DeploymentRunning& e) {
    bool ok = l.out("") && l.out(l.styled("=== Deployment Summary ===", Style::Bold)) && l.out("");
    if (e.services.empty()) {
      ok = ok && l.out("  No services running.");
    } else {
      ok = ok && l.out("  Running services:");
      for (const auto& s : e.services) {
        // A service short of its target says how many of its replicas run,
        // and a checked one how many of them pass the check.
        if (s.healthy && (s.replicas < s.desired || *s.healthy < s.desired))
          ok = ok && l.out(l.styled("    " + l.failure() + " " + s.name + " (" +
                                        replica_text(s.replicas, s.desired, s.healthy) + ")",
                                    Style::Yellow));
        else if (s.replicas < s.desired)
          ok = ok && l.out(l.styled("    " + l.failure() + " " + s.name + " (" + std::to_string(s.replicas) + "/" +
                                        std::to_string(s.desired) + " replicas running)",
                                    Style::Yellow));
        else
          ok = ok && l.out("    " + l.ok() + " " + s.name + " (" + std::to_string(s.replicas) + " replicas)");
      }
    }
    ok = ok && l.out("");
    if (!e.foreground) return ok;
    return ok && l.out(l.styled("Services running. Press Ctrl+C to stop.", Style::Dim));
  }
  bool operator()(const DeployEvent::StatusTick&) { return true; }
  bool operator()(const DeployEvent::ShutdownStarted&) {
    return l.out("") && l.out(l.styled("Shutting down...", Style::Yellow));
  }
  bool operator()(const DeployEvent::ServiceStopping& e) { return l.out("  " + l.arrow() + " Stopping " + e.name + "..."); }
  bool operator()(const DeployEvent::ServiceStopped& e) { return l.out("  " + l.ok() + " " + e.name + " stopped"); }
  bool operator()(const DeployEvent::ShutdownComplete&) { return l.out(l.styled("Shutdown complete.", Style::Green)); }
  bool operator()(const DeployEvent::Log& e) {
    switch (e.level) {
      case DeployLogLevel::Info: return l.out(e.message);
      case DeployLogLevel::Warn: return l.out(l.styled("WARNING:", Style::Yellow) + " " + e.message);
      case DeployLogLevel::Error: return l.err(l.styled("ERROR:", Style::Red) + " " + e.message);
    }
    return true;
  }
};

}  // namespace

int run_plain_printer(DeployReceiver receiver, bool colour, std::FILE* out, std::FILE* err, bool* failed_on_err) {
  Lines lines(colour, out, err);
  while (auto event = receiver.recv())
    if (!std::visit(Printer{lines}, event->value)) {
      if (failed_on_err) *failed_on_err = lines.failed_on_err();
      return lines.error();
    }
  return 0;
}

void PrinterOutput::lose(int err, bool on_standard_error) {
  int none = 0;
  if (!error.compare_exchange_strong(none, err)) return;
  standard_error.store(on_standard_error);
  if (on_lost) on_lost();
}

void PlainPrinter::finish() {
  sender_.reset();
  if (thread_.joinable()) thread_.join();
  if (watch_stop_.valid()) {
    const std::uint64_t one = 1;
    (void)!::write(watch_stop_.get(), &one, sizeof one);
    if (watch_.joinable()) watch_.join();
    watch_stop_.reset();
  }
}

namespace {

// Waits until the reader of standard output (a pipe or socket) has gone, or
// `stop` is signalled. A pipe's writing end reports POLLERR once no reader
// is left, a socket POLLHUP; nothing needs to be written to learn it.
void watch_output(int stop, const std::shared_ptr<PrinterOutput>& output) {
  for (;;) {
    struct pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      output->lose(EPIPE);
      return;
    }
    if (fds[0].revents & POLLNVAL) return;
  }
}

bool is_pipe_or_socket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

PlainPrinter spawn_plain_printer(std::function<void()> on_output_lost) {
  auto [tx, rx] = make_deploy_channel();
  // Colour only on a terminal: lines go to both streams, and neither may
  // carry escape codes into a pipe or a file. NO_COLOR turns it off too.
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 &&
                      (no_color == nullptr || *no_color == '\0');
  auto output = std::make_shared<PrinterOutput>();
  const bool watched = static_cast<bool>(on_output_lost) && is_pipe_or_socket(STDOUT_FILENO);
  output->on_lost = std::move(on_output_lost);
  std::thread t([rx = std::move(rx), colour, output]() mutable {
    bool on_err = false;
    if (int e = run_plain_printer(std::move(rx), colour, stdout, stderr, &on_err); e != 0) output->lose(e, on_err);
  });
  core::UniqueFd stop(watched ? ::eventfd(0, EFD_CLOEXEC) : -1);
  std::thread watch;
  if (stop.valid()) watch = std::thread([fd = stop.get(), output] { watch_output(fd, output); });
  return PlainPrinter(std::move(tx), std::move(t), std::move(output), std::move(watch), std::move(stop));
}

}  // namespace korvan::cli
