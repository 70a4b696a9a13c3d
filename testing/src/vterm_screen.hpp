#pragma once
// A real terminal emulator for tests of full-screen output: a pseudo-terminal
// whose slave side is handed to the code under test and whose master side is
// read by a thread of this object and fed into libvterm. Tests then look at
// the emulated screen: characters, colours, attributes, cursor, and the modes
// (alternate screen, cursor visibility) the output switched.
//
// Everything may be called from the test thread while the reader runs;
// wait_until() re-checks its predicate after every chunk of output.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korvan::testing {

class VtermScreen {
 public:
  VtermScreen(int rows, int cols);
  ~VtermScreen();
  VtermScreen(const VtermScreen&) = delete;
  VtermScreen& operator=(const VtermScreen&) = delete;

  // The terminal device for the code under test (input and output).
  int slave_fd() const;

  // Types `bytes` at the keyboard.
  void send_keys(std::string_view bytes);
  // Changes the window size, as a terminal window being resized does.
  void resize(int rows, int cols);

  struct CellInfo {
    std::string text;  // the cell's characters as UTF-8; "" for the second half of a wide one
    int fg = -1;       // palette index, -1 for the terminal's default
    int bg = -1;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool reverse = false;
  };
  CellInfo cell(int row, int col) const;
  // The row's characters from `col`, `len` cells (to the end when -1), with
  // blanks for empty cells and wide characters counted once.
  std::string text(int row, int col = 0, int len = -1) const;
  // The whole screen, one line per row, trailing blanks removed.
  std::string dump() const;
  int rows() const;
  int cols() const;

  bool is_cursor_visible() const;
  bool is_alt_screen() const;
  std::pair<int, int> cursor() const;  // row, column
  // Every byte the code under test wrote so far.
  std::string output() const;

  // The screen a fresh emulator of this size shows after `bytes` (for
  // example the output up to the point where a view left the alternate
  // screen), one line per row as dump() gives it.
  static std::string render(std::string_view bytes, int rows, int cols);

  // Waits until `pred` holds or the deadline passes; returns the last result.
  bool wait_until(const std::function<bool(const VtermScreen&)>& pred,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Waits until everything written to the slave side before this call has
  // been taken in (by writing a marker through the slave side and waiting for it).
  void sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvan::testing
