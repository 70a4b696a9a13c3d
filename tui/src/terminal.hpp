#pragma once
// The full-screen terminal: raw mode, the alternate screen, frames drawn into
// a cell buffer of which only the changed cells are written, and key input.
//
// Calling order: setup_terminal once; any number of draw / poll_event /
// read_event calls; restore_terminal once. Everything runs on the one thread
// that owns the Terminal; nothing here is synchronised.
//
// While a Terminal is in raw mode, a fatal signal whose disposition was the
// default (SIGTERM, SIGHUP, SIGQUIT and the crash signals) first puts the
// terminal back (cooked mode, main screen, visible cursor) and then takes its
// default action, so a killed or crashed program never leaves the user's
// shell in raw mode. Destroying a Terminal that was not restored restores it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/error.hpp"
#include "tui/src/buffer.hpp"
#include "tui/src/input.hpp"

namespace korvan::tui {

// The file descriptors of a terminal: raw mode and keys on `input_fd`, drawing
// on `output_fd`. They stay owned by the caller and must outlive the Terminal.
struct TerminalDevice {
  int input_fd = -1;
  int output_fd = -1;
};

// What one draw pass writes into: the whole screen's buffer.
class Frame {
 public:
  explicit Frame(Buffer& buf) : buf_(buf) {}
  Rect area() const { return buf_.area(); }
  Buffer& buffer() { return buf_; }
  // Shows the cursor at (x, y) after the frame; without it the cursor is hidden.
  void set_cursor(std::uint16_t x, std::uint16_t y) { cursor_ = std::pair{x, y}; }
  const std::optional<std::pair<std::uint16_t, std::uint16_t>>& cursor() const { return cursor_; }

 private:
  Buffer& buf_;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor_;
};

class Terminal {
 public:
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Draws one frame: reads the terminal's size (resizing and clearing when it
  // changed), hands a blank buffer to `draw`, writes the cells that differ
  // from the frame on screen and hides or places the cursor. Fails only when
  // the size cannot be read or the terminal cannot be written.
  core::Status draw(const std::function<void(Frame&)>& draw);

  // Waits up to `timeout` for input; true when an event can be read.
  core::Result<bool> poll_event(std::chrono::milliseconds timeout);
  // The next event; blocks until input arrives when none is queued.
  core::Result<Event> read_event();

  Rect size() const { return current_.area(); }
  bool is_cursor_hidden() const { return cursor_hidden_; }

 private:
  friend core::Result<std::unique_ptr<Terminal>> setup_terminal(TerminalDevice device);
  friend core::Result<std::unique_ptr<Terminal>> setup_terminal();
  friend core::Status restore_terminal(Terminal& terminal);
  struct RawMode;
  Terminal(TerminalDevice device, std::unique_ptr<RawMode> raw);
  core::Status write_all(std::string_view bytes);
  core::Result<Rect> query_size() const;
  core::Status fill_queue();

  TerminalDevice device_;
  int owned_fd_ = -1;  // /dev/tty opened by setup_terminal(), closed with us
  std::unique_ptr<RawMode> raw_;  // null once restored
  Buffer current_;
  Buffer previous_;
  bool cursor_hidden_ = false;
  bool cleared_ = false;
  std::pair<std::uint16_t, std::uint16_t> cursor_pos_{0, 0};
  InputParser parser_;
  std::vector<Event> queue_;
};

// Raw mode on the device's input, then the alternate screen, then a Terminal
// of the device's current size. A failing step is returned as the error of
// that step; the steps already done are undone first.
core::Result<std::unique_ptr<Terminal>> setup_terminal(TerminalDevice device);
// The same on the process's terminal: keys from /dev/tty (standard input when
// there is no controlling terminal), drawing on standard output.
core::Result<std::unique_ptr<Terminal>> setup_terminal();

// Raw mode off, the main screen back, the cursor shown, in that order; the
// first failing step is returned and the later ones are not attempted.
core::Status restore_terminal(Terminal& terminal);

}  // namespace korvan::tui
