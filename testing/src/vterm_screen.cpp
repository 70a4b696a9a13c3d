#include "testing/src/vterm_screen.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/src/utf8.hpp"

namespace korvan::testing {
namespace {

using core::append_utf8;

int color_index(const VTermColor& c, bool fg) {
  if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return -1;
  if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
  return -2;  // an RGB colour: never produced by our output
}

}  // namespace

struct VtermScreen::Impl {
  mutable std::recursive_mutex mu;
  mutable std::condition_variable_any changed;
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  int master = -1;
  int slave = -1;
  int stop_pipe[2] = {-1, -1};
  std::thread reader;
  bool cursor_visible = true;
  bool alt_screen = false;
  std::string output;
  std::uint64_t sync_seq = 0;

  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible = val->boolean != 0;
    if (prop == VTERM_PROP_ALTSCREEN) self->alt_screen = val->boolean != 0;
    return 1;
  }

  void read_loop() {
    char buf[8192];
    for (;;) {
      pollfd fds[2] = {{master, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) {
        // EIO once no slave descriptor is open; wait for the stop request.
        pollfd stop{stop_pipe[0], POLLIN, 0};
        ::poll(&stop, 1, -1);
        return;
      }
      {
        std::lock_guard lock(mu);
        vterm_input_write(vt, buf, static_cast<std::size_t>(n));
        output.append(buf, static_cast<std::size_t>(n));
      }
      changed.notify_all();
    }
  }
};

VtermScreen::VtermScreen(int rows, int cols) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (im.master < 0 || ::grantpt(im.master) != 0 || ::unlockpt(im.master) != 0)
    throw std::runtime_error("cannot open a pseudo-terminal");
  const char* name = ::ptsname(im.master);
  im.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (im.slave < 0) throw std::runtime_error("cannot open the pseudo-terminal's slave side");
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ::ioctl(im.master, TIOCSWINSZ, &ws);
  if (::pipe2(im.stop_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  im.vt = vterm_new(rows, cols);
  vterm_set_utf8(im.vt, 1);
  im.screen = vterm_obtain_screen(im.vt);
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.settermprop = &Impl::settermprop;
    return cb;
  }();
  vterm_screen_set_callbacks(im.screen, &callbacks, &im);
  vterm_screen_enable_altscreen(im.screen, 1);
  vterm_screen_reset(im.screen, 1);
  im.reader = std::thread([&im] { im.read_loop(); });
}

VtermScreen::~VtermScreen() {
  Impl& im = *impl_;
  [[maybe_unused]] ssize_t n = ::write(im.stop_pipe[1], "x", 1);
  im.reader.join();
  ::close(im.stop_pipe[0]);
  ::close(im.stop_pipe[1]);
  ::close(im.slave);
  ::close(im.master);
  vterm_free(im.vt);
}

int VtermScreen::slave_fd() const { return impl_->slave; }

void VtermScreen::send_keys(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(impl_->master, bytes.data(), bytes.size());
    if (n <= 0) throw std::runtime_error("cannot type into the pseudo-terminal");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void VtermScreen::resize(int rows, int cols) {
  std::lock_guard lock(impl_->mu);
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ::ioctl(impl_->master, TIOCSWINSZ, &ws);
  vterm_set_size(impl_->vt, rows, cols);
}

VtermScreen::CellInfo VtermScreen::cell(int row, int col) const {
  std::lock_guard lock(impl_->mu);
  VTermScreenCell c{};
  CellInfo out;
  if (!vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &c)) return out;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) {
    if (c.chars[i] == static_cast<std::uint32_t>(-1)) break;
    append_utf8(out.text, c.chars[i]);
  }
  if (out.text.empty() && c.chars[0] == 0) out.text = " ";
  if (c.chars[0] == static_cast<std::uint32_t>(-1)) out.text.clear();
  out.fg = color_index(c.fg, true);
  out.bg = color_index(c.bg, false);
  out.bold = c.attrs.bold != 0;
  out.italic = c.attrs.italic != 0;
  out.underline = c.attrs.underline != 0;
  out.reverse = c.attrs.reverse != 0;
  return out;
}

std::string VtermScreen::text(int row, int col, int len) const {
  std::lock_guard lock(impl_->mu);
  const int end = len < 0 ? cols() : std::min(cols(), col + len);
  std::string out;
  for (int c = col; c < end; ++c) out += cell(row, c).text;
  return out;
}

std::string VtermScreen::dump() const {
  std::lock_guard lock(impl_->mu);
  std::string out;
  for (int r = 0; r < rows(); ++r) {
    std::string line = text(r);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

int VtermScreen::rows() const {
  std::lock_guard lock(impl_->mu);
  int r = 0, c = 0;
  vterm_get_size(impl_->vt, &r, &c);
  return r;
}

int VtermScreen::cols() const {
  std::lock_guard lock(impl_->mu);
  int r = 0, c = 0;
  vterm_get_size(impl_->vt, &r, &c);
  return c;
}

bool VtermScreen::is_cursor_visible() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cursor_visible;
}

bool VtermScreen::is_alt_screen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->alt_screen;
}

std::pair<int, int> VtermScreen::cursor() const {
  std::lock_guard lock(impl_->mu);
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(impl_->vt), &pos);
  return {pos.row, pos.col};
}

std::string VtermScreen::output() const {
  std::lock_guard lock(impl_->mu);
  return impl_->output;
}

std::string VtermScreen::render(std::string_view bytes, int rows, int cols) {
  VTerm* vt = vterm_new(rows, cols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt, bytes.data(), bytes.size());
  std::string out;
  for (int r = 0; r < rows; ++r) {
    std::string line;
    for (int c = 0; c < cols; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
      if (cell.chars[0] == static_cast<std::uint32_t>(-1)) continue;
      if (cell.chars[0] == 0) {
        line += ' ';
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) append_utf8(line, cell.chars[i]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  vterm_free(vt);
  return out;
}

bool VtermScreen::wait_until(const std::function<bool(const VtermScreen&)>& pred,
                             std::chrono::milliseconds deadline) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, deadline, [&] { return pred(*this); });
}

void VtermScreen::sync() {
  std::uint64_t seq;
  {
    std::lock_guard lock(impl_->mu);
    seq = ++impl_->sync_seq;
  }
  // An operating-system-command string the emulator ignores; only our own
  // search of the byte stream notices it.
  const std::string marker = "\x1b]7777;sync-" + std::to_string(seq) + "\x07";
  std::string_view rest = marker;
  while (!rest.empty()) {
    const ssize_t n = ::write(impl_->slave, rest.data(), rest.size());
    if (n <= 0) throw std::runtime_error("cannot write the sync marker");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (!wait_until([&](const VtermScreen& s) { return s.impl_->output.find(marker) != std::string::npos; }))
    throw std::runtime_error("terminal output did not arrive in time");
}

}  // namespace korvan::testing
