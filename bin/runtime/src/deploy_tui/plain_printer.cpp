#include "bin/runtime/src/deploy_tui/plain_printer.hpp"

#include <unistd.h>

#include <cerrno>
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

  // False once a write failed; the failure has been reported on stderr.
  bool out(const std::string& line) { return write(out_, "stdout", line); }
  bool err(const std::string& line) { return write(err_, "stderr", line); }

 private:
  bool write(std::FILE* f, const char* name, const std::string& line) {
    std::string text = line + "\n";
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
      const int e = errno;
      std::fprintf(stderr, "failed printing to %s: %s (os error %d)\n", name, std::strerror(e), e);
      return false;
    }
    return true;
  }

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

bool run_plain_printer(DeployReceiver receiver, bool colour, std::FILE* out, std::FILE* err) {
  Lines lines(colour, out, err);
  while (auto event = receiver.recv())
    if (!std::visit(Printer{lines}, event->value)) return false;
  return true;
}

void PlainPrinter::finish() {
  sender_.reset();
  if (thread_.joinable()) thread_.join();
}

PlainPrinter spawn_plain_printer() {
  auto [tx, rx] = make_deploy_channel();
  // Colour only on a terminal: lines go to both streams, and neither may
  // carry escape codes into a pipe or a file. NO_COLOR turns it off too.
  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 &&
                      (no_color == nullptr || *no_color == '\0');
  auto failed = std::make_shared<std::atomic<bool>>(false);
  std::thread t([rx = std::move(rx), colour, failed]() mutable {
    if (!run_plain_printer(std::move(rx), colour, stdout, stderr)) failed->store(true);
  });
  return PlainPrinter(std::move(tx), std::move(t), std::move(failed));
}

}  // namespace korvan::cli
