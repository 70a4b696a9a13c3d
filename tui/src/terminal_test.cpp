// The terminal over a real pseudo-terminal, its output read back through a
// terminal emulator (libvterm).
#include "tui/src/terminal.hpp"

#include <gtest/gtest.h>
#include <termios.h>

#include "testing/src/vterm_screen.hpp"
#include "tui/src/widgets.hpp"

namespace korvan::tui {
namespace {

using korvan::testing::VtermScreen;

bool is_raw(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return (t.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

TEST(Terminal, SetupDrawRestore) {
  VtermScreen screen(6, 20);
  const int fd = screen.slave_fd();
  ASSERT_FALSE(is_raw(fd));
  auto term = setup_terminal(TerminalDevice{fd, fd});
  ASSERT_TRUE(term.has_value()) << term.error().flat();
  EXPECT_TRUE(is_raw(fd));
  screen.sync();
  EXPECT_TRUE(screen.is_alt_screen());
  EXPECT_TRUE(screen.is_cursor_visible());  // set-up itself does not hide it

  auto frame = [](std::string_view word, Color c) {
    return [word, c](Frame& f) {
      Block{.title = " Box ", .border_style = fg(Color::Blue)}.render(Rect{0, 0, 20, 4}, f.buffer());
      f.buffer().set_string(2, 1, word, Style{.fg = c, .add_modifier = mod::kBold});
      f.buffer().set_string(2, 2, "ok", Style{.fg = Color::Black, .bg = Color::DarkGray});
    };
  };
  ASSERT_TRUE((*term)->draw(frame("hello", Color::Green)).has_value());
  screen.sync();
  EXPECT_EQ(screen.text(0), "┌ Box ─────────────┐");
  EXPECT_EQ(screen.text(1, 2, 5), "hello");
  EXPECT_EQ(screen.cell(1, 2).fg, 2);
  EXPECT_TRUE(screen.cell(1, 2).bold);
  EXPECT_EQ(screen.cell(0, 0).fg, 4);
  EXPECT_EQ(screen.cell(2, 2).fg, 0);
  EXPECT_EQ(screen.cell(2, 2).bg, 8);
  EXPECT_EQ(screen.cell(1, 8).fg, -1);  // untouched cells keep the default colours
  EXPECT_FALSE(screen.is_cursor_visible());

  // The next frame writes only what changed: one word, nothing of the box.
  const std::size_t before = screen.output().size();
  ASSERT_TRUE((*term)->draw(frame("jello", Color::Red)).has_value());
  screen.sync();
  const std::string delta = screen.output().substr(before);
  EXPECT_EQ(delta.find("Box"), std::string::npos);
  EXPECT_NE(delta.find("j"), std::string::npos);
  EXPECT_NE(delta.find("jello"), std::string::npos);  // same letters, new colour: all rewritten
  EXPECT_EQ(screen.text(1, 2, 5), "jello");
  EXPECT_EQ(screen.cell(1, 3).fg, 1);

  // A frame that places the cursor shows it there.
  ASSERT_TRUE((*term)->draw([](Frame& f) { f.set_cursor(3, 4); }).has_value());
  screen.sync();
  EXPECT_TRUE(screen.is_cursor_visible());
  EXPECT_EQ(screen.cursor(), (std::pair{4, 3}));
  EXPECT_EQ(screen.text(1, 2, 5), "     ");

  ASSERT_TRUE((*term)->draw(frame("hidden", Color::Red)).has_value());
  ASSERT_TRUE(restore_terminal(**term).has_value());
  screen.sync();
  EXPECT_FALSE(is_raw(fd));
  EXPECT_FALSE(screen.is_alt_screen());
  EXPECT_TRUE(screen.is_cursor_visible());
}

TEST(Terminal, RedrawsWholeAfterResize) {
  VtermScreen screen(5, 10);
  const int fd = screen.slave_fd();
  auto term = setup_terminal(TerminalDevice{fd, fd});
  ASSERT_TRUE(term.has_value());
  auto fill = [](Frame& f) {
    const Rect a = f.area();
    Block{.title = "x"}.render(a, f.buffer());
  };
  ASSERT_TRUE((*term)->draw(fill).has_value());
  screen.sync();
  EXPECT_EQ(screen.text(4), "└────────┘");
  screen.resize(8, 16);
  ASSERT_TRUE((*term)->draw(fill).has_value());
  screen.sync();
  EXPECT_EQ((*term)->size(), (Rect{0, 0, 16, 8}));
  EXPECT_EQ(screen.text(7), "└──────────────┘");
  EXPECT_EQ(screen.text(4), "│              │");  // the old border is gone
}

TEST(Terminal, ReadsKeysTypedAtTheTerminal) {
  VtermScreen screen(5, 10);
  const int fd = screen.slave_fd();
  auto term = setup_terminal(TerminalDevice{fd, fd});
  ASSERT_TRUE(term.has_value());
  auto none = (*term)->poll_event(std::chrono::milliseconds(0));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);

  screen.send_keys("\x03q\x1b[6~");
  std::vector<KeyEvent> keys;
  while (keys.size() < 3) {
    auto ready = (*term)->poll_event(std::chrono::seconds(10));
    ASSERT_TRUE(ready.has_value());
    ASSERT_TRUE(*ready) << "keys did not arrive";
    auto e = (*term)->read_event();
    ASSERT_TRUE(e.has_value());
    keys.push_back(e->key);
  }
  EXPECT_EQ(keys[0], (KeyEvent{KeyCode::Char, U'c', key_mod::kControl}));
  EXPECT_EQ(keys[1], (KeyEvent{KeyCode::Char, U'q'}));
  EXPECT_EQ(keys[2], (KeyEvent{KeyCode::PageDown}));
}

TEST(Terminal, SetupFailsWithoutATerminal) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  auto term = setup_terminal(TerminalDevice{pipefd[0], pipefd[1]});
  EXPECT_FALSE(term.has_value());
  close(pipefd[0]);
  close(pipefd[1]);
}

TEST(Terminal, DestroyingAnUnrestoredTerminalRestoresIt) {
  VtermScreen screen(5, 10);
  const int fd = screen.slave_fd();
  {
    auto term = setup_terminal(TerminalDevice{fd, fd});
    ASSERT_TRUE(term.has_value());
    ASSERT_TRUE((*term)->draw([](Frame&) {}).has_value());
  }
  screen.sync();
  EXPECT_FALSE(is_raw(fd));
  EXPECT_FALSE(screen.is_alt_screen());
  EXPECT_TRUE(screen.is_cursor_visible());
}

}  // namespace
}  // namespace korvan::tui
