#include "tui/src/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "tui/src/text.hpp"

namespace korvan::tui {
namespace {

constexpr std::string_view kEnterAltScreen = "\x1b[?1049h";
constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kHideCursor = "\x1b[?25l";

core::Status write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno, "Failed to write to the terminal");
    }
    if (n == 0) return core::Error::make("Failed to write to the terminal: the write accepted nothing");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::ok();
}

// ---- Restoring the terminal from a fatal signal ---------------------------
//
// One terminal at a time can be guarded. The handler uses only async-signal-
// safe calls (tcsetattr, write, sigaction, raise).

constexpr std::array kGuardedSignals = {SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

struct Emergency {
  std::atomic<bool> armed{false};
  int input_fd = -1;
  int output_fd = -1;
  termios saved{};
  std::array<bool, kGuardedSignals.size()> installed{};
};
Emergency g_emergency;

void emergency_restore(int sig) {
  if (g_emergency.armed.exchange(false)) {
    ::tcsetattr(g_emergency.input_fd, TCSANOW, &g_emergency.saved);
    static constexpr char kSeq[] = "\x1b[0m\x1b[?1049l\x1b[?25h";
    [[maybe_unused]] ssize_t n = ::write(g_emergency.output_fd, kSeq, sizeof kSeq - 1);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void arm_emergency(int input_fd, int output_fd, const termios& saved) {
  if (g_emergency.armed.load()) return;  // another terminal holds the guard
  g_emergency.input_fd = input_fd;
  g_emergency.output_fd = output_fd;
  g_emergency.saved = saved;
  for (std::size_t i = 0; i < kGuardedSignals.size(); ++i) {
    struct sigaction old {};
    g_emergency.installed[i] = false;
    if (::sigaction(kGuardedSignals[i], nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
        (old.sa_flags & SA_SIGINFO) != 0)
      continue;  // somebody handles it already; their handler ends the view properly
    struct sigaction act {};
    act.sa_handler = emergency_restore;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESETHAND;
    g_emergency.installed[i] = ::sigaction(kGuardedSignals[i], &act, nullptr) == 0;
  }
  g_emergency.armed.store(true);
}

void disarm_emergency(int input_fd) {
  if (!g_emergency.armed.load() || g_emergency.input_fd != input_fd) return;
  g_emergency.armed.store(false);
  for (std::size_t i = 0; i < kGuardedSignals.size(); ++i) {
    if (!g_emergency.installed[i]) continue;
    struct sigaction cur {};
    // Put the default back only where our handler is still the one installed.
    if (::sigaction(kGuardedSignals[i], nullptr, &cur) == 0 && cur.sa_handler == emergency_restore) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(kGuardedSignals[i], &dfl, nullptr);
    }
    g_emergency.installed[i] = false;
  }
}

// ---- Writing cells -----------------------------------------------------------

void append_color(std::string& out, Color c, int base_dark, int base_bright) {
  if (c == Color::Reset) return;
  const int i = static_cast<int>(c);
  out += ';';
  out += std::to_string(i < 8 ? base_dark + i : base_bright + (i - 8));
}

// The full SGR sequence for a cell's attributes, starting from a reset.
std::string sgr(const Cell& c) {
  std::string out = "\x1b[0";
  static constexpr std::pair<std::uint16_t, const char*> kMods[] = {
      {mod::kBold, ";1"},       {mod::kDim, ";2"},      {mod::kItalic, ";3"},
      {mod::kUnderlined, ";4"}, {mod::kReversed, ";7"}, {mod::kCrossedOut, ";9"},
  };
  for (const auto& [bit, code] : kMods)
    if (c.modifier & bit) out += code;
  append_color(out, c.fg, 30, 90);
  append_color(out, c.bg, 40, 100);
  if (c.underline_color != Color::Reset) out += ";58;5;" + std::to_string(static_cast<int>(c.underline_color));
  out += 'm';
  return out;
}

bool same_attributes(const Cell& a, const Cell& b) {
  return a.fg == b.fg && a.bg == b.bg && a.underline_color == b.underline_color && a.modifier == b.modifier;
}

}  // namespace

struct Terminal::RawMode {
  termios saved{};
};

Terminal::Terminal(TerminalDevice device, std::unique_ptr<RawMode> raw)
    : device_(device), raw_(std::move(raw)) {}

Terminal::~Terminal() {
  if (raw_) (void)restore_terminal(*this);
  if (owned_fd_ >= 0) ::close(owned_fd_);
}

core::Status Terminal::write_all(std::string_view bytes) { return write_fd(device_.output_fd, bytes); }

core::Result<Rect> Terminal::query_size() const {
  winsize ws{};
  if (::ioctl(device_.output_fd, TIOCGWINSZ, &ws) != 0 && ::ioctl(device_.input_fd, TIOCGWINSZ, &ws) != 0)
    return core::Error::from_errno(errno, "Failed to read the terminal size");
  return Rect{0, 0, ws.ws_col, ws.ws_row};
}

core::Status Terminal::draw(const std::function<void(Frame&)>& draw_fn) {
  const Rect area = KORVAN_TRY(query_size());
  std::string out;
  if (area != current_.area() || !cleared_) {
    // A new size: start from a cleared screen so that the diff against a
    // blank previous frame is the truth.
    current_.resize(area);
    previous_.resize(area);
    out += "\x1b[0m\x1b[2J";
    cleared_ = true;
    cursor_pos_ = {0xFFFF, 0xFFFF};
  }
  current_.reset();
  Frame frame(current_);
  draw_fn(frame);

  const Cell* attrs = nullptr;
  Cell reset_attrs;
  for (const Buffer::Update& u : previous_.diff(current_)) {
    if (cursor_pos_ != std::pair{u.x, u.y})
      out += "\x1b[" + std::to_string(u.y + 1) + ";" + std::to_string(u.x + 1) + "H";
    if (attrs == nullptr || !same_attributes(*attrs, *u.cell)) {
      out += sgr(*u.cell);
      attrs = u.cell;
    }
    out += u.cell->symbol;
    cursor_pos_ = {static_cast<std::uint16_t>(u.x + std::max<std::size_t>(1, display_width(u.cell->symbol))), u.y};
  }
  if (attrs != nullptr && !same_attributes(*attrs, reset_attrs)) out += "\x1b[0m";

  if (const auto& cur = frame.cursor()) {
    out += "\x1b[" + std::to_string(cur->second + 1) + ";" + std::to_string(cur->first + 1) + "H";
    cursor_pos_ = *cur;
    if (cursor_hidden_) out += kShowCursor;
  } else if (!cursor_hidden_) {
    out += kHideCursor;
  }
  if (!out.empty()) KORVAN_TRY(write_all(out));
  cursor_hidden_ = !frame.cursor().has_value();
  std::swap(previous_, current_);
  return core::ok();
}

core::Status Terminal::fill_queue() {
  char buf[1024];
  const ssize_t n = ::read(device_.input_fd, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return core::ok();
    return core::Error::from_errno(errno, "Failed to read terminal input");
  }
  if (n == 0) return core::Error::make("Failed to read terminal input: the terminal is gone");
  for (Event& e : parser_.parse(std::string_view(buf, static_cast<std::size_t>(n)))) queue_.push_back(e);
  return core::ok();
}

core::Result<bool> Terminal::poll_event(std::chrono::milliseconds timeout) {
  if (!queue_.empty()) return true;
  pollfd p{device_.input_fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r < 0) {
    if (errno == EINTR) return false;
    return core::Error::from_errno(errno, "Failed to wait for terminal input");
  }
  if (r == 0) return false;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return core::Error::make("Failed to wait for terminal input");
  KORVAN_TRY(fill_queue());
  return !queue_.empty();
}

core::Result<Event> Terminal::read_event() {
  while (queue_.empty()) KORVAN_TRY(fill_queue());
  Event e = queue_.front();
  queue_.erase(queue_.begin());
  return e;
}

core::Result<std::unique_ptr<Terminal>> setup_terminal(TerminalDevice device) {
  auto raw = std::make_unique<Terminal::RawMode>();
  if (::tcgetattr(device.input_fd, &raw->saved) != 0)
    return core::Error::from_errno(errno, "Failed to enable raw mode");
  termios t = raw->saved;
  ::cfmakeraw(&t);
  if (::tcsetattr(device.input_fd, TCSANOW, &t) != 0)
    return core::Error::from_errno(errno, "Failed to enable raw mode");
  arm_emergency(device.input_fd, device.output_fd, raw->saved);
  // Undoes raw mode when a later step fails, so that a failed set-up never
  // leaves the terminal raw.
  auto undo = [&] {
    ::tcsetattr(device.input_fd, TCSANOW, &raw->saved);
    disarm_emergency(device.input_fd);
  };
  if (auto s = write_fd(device.output_fd, kEnterAltScreen); !s) {
    undo();
    return std::move(s).error();
  }
  std::unique_ptr<Terminal> term(new Terminal(device, std::move(raw)));
  auto size = term->query_size();
  if (!size) {
    // The destructor restores raw mode and leaves the alternate screen.
    return std::move(size).error();
  }
  term->current_.resize(*size);
  term->previous_.resize(*size);
  return term;
}

core::Result<std::unique_ptr<Terminal>> setup_terminal() {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int input = fd >= 0 ? fd : STDIN_FILENO;
  auto term = setup_terminal(TerminalDevice{input, STDOUT_FILENO});
  if (!term) {
    if (fd >= 0) ::close(fd);
    return term;
  }
  (*term)->owned_fd_ = fd;
  return term;
}

core::Status restore_terminal(Terminal& terminal) {
  if (!terminal.raw_) return core::ok();
  const int in = terminal.device_.input_fd;
  const bool ok_raw = ::tcsetattr(in, TCSANOW, &terminal.raw_->saved) == 0;
  const int raw_errno = errno;
  disarm_emergency(in);
  terminal.raw_.reset();
  if (!ok_raw) return core::Error::from_errno(raw_errno, "Failed to disable raw mode");
  KORVAN_TRY(terminal.write_all(kLeaveAltScreen));
  KORVAN_TRY(terminal.write_all(kShowCursor));
  terminal.cursor_hidden_ = false;
  return core::ok();
}

}  // namespace korvan::tui
