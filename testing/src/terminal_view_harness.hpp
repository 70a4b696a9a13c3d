#pragma once
// A terminal view under test: a pseudo-terminal rendered by libvterm, the
// view's options pointed at it, and a thread that types keys once the screen
// shows what a user would wait for. Shared by the deploy and build views'
// tests; `Options` is the view's options type with a `setup_terminal` hook.

#include <termios.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/src/vterm_screen.hpp"
#include "tui/src/terminal.hpp"

namespace korvan::testing {

// The palette indices the views' named colours land on in the emulator.
namespace palette {
inline constexpr int kDarkGray = 8, kRed = 1, kGreen = 2, kYellow = 3, kBlue = 4, kCyan = 6, kWhite = 15;
}  // namespace palette

// One frame of a view on an emulated terminal. The Terminal stays set up
// (raw, alternate screen) until the test has read the screen; it is
// destroyed before the screen.
struct ShownFrame {
  std::unique_ptr<VtermScreen> screen;
  std::unique_ptr<tui::Terminal> term;
  VtermScreen* operator->() const { return screen.get(); }
};

// Draws one frame with `draw` on a terminal of the given size and waits
// until the emulator has taken all of it in.
inline ShownFrame show_frame(int rows, int cols, const std::function<void(tui::Frame&)>& draw) {
  ShownFrame out{std::make_unique<VtermScreen>(rows, cols), nullptr};
  const int fd = out.screen->slave_fd();
  auto term = tui::setup_terminal(tui::TerminalDevice{fd, fd});
  EXPECT_TRUE(term.has_value());
  if (!term) return out;
  out.term = std::move(*term);
  auto drawn = out.term->draw(draw);
  EXPECT_TRUE(drawn.has_value());
  out.screen->sync();
  return out;
}

// Whether the terminal at `fd` is in raw mode (no line editing, echo or signals).
inline bool is_raw(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

template <class Options>
struct TerminalViewHarness {
  VtermScreen screen{24, 80};
  Options options;
  std::thread keys;

  TerminalViewHarness() {
    const int fd = screen.slave_fd();
    options.setup_terminal = [fd] { return tui::setup_terminal(tui::TerminalDevice{fd, fd}); };
  }
  ~TerminalViewHarness() {
    if (keys.joinable()) keys.join();
  }
  bool shows(const std::string& text) const {
    return screen.wait_until([&](const VtermScreen& s) { return s.dump().find(text) != std::string::npos; });
  }
  // Types each `bytes` once the screen shows its `text`, in order.
  void type_when(std::vector<std::pair<std::string, std::string>> script) {
    keys = std::thread([this, script] {
      for (const auto& [text, bytes] : script) {
        EXPECT_TRUE(shows(text)) << "never saw " << text << "\n" << screen.dump();
        screen.send_keys(bytes);
      }
    });
  }
  // The view's last frame: the screen just before it left the alternate
  // screen. Everything the view wrote is taken in first: on a loaded machine
  // the emulator's reader can still be behind when the view has returned.
  std::string last_frame() {
    screen.sync();
    const std::string out = screen.output();
    const auto end = out.rfind("\x1b[?1049l");
    return VtermScreen::render(std::string_view(out).substr(0, end), 24, 80);
  }
  // The terminal is back as the view found it.
  void expect_restored() {
    EXPECT_FALSE(is_raw(screen.slave_fd()));
    screen.sync();
    EXPECT_FALSE(screen.is_alt_screen());
    EXPECT_TRUE(screen.is_cursor_visible());
  }
};

}  // namespace korvan::testing
