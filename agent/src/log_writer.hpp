#pragma once
// Capped container logs.
//
// A replica's standard output and standard error each go through a pipe to a
// writer process of their own: this program started again as
// `{program} {kLogWriterArg} {file} {max_bytes}`. The writer appends what it
// reads to the file and, before a chunk would take the file past max_bytes,
// renames it to "{file}.1" (replacing the one before) and starts the file
// anew, so a stream never holds more than two files of at most max_bytes. A
// write that fails (a full disk) drops the chunk; the replica never waits on
// its log. The writer ends when every writer of the pipe has gone (the
// replica and whatever it started), and runs in a session of its own, so a
// detached replica keeps its log after the deploy has ended.
//
// Each file the writer starts carries, in the extended attribute
// kLogStartAttr (decimal text), how many bytes the stream had before the
// file's first byte. A follower that holds one file open and then finds a
// later one learns from the two whether files were rotated away between them
// unread, and how many bytes. A new file gets its attribute before it
// appears under the file's name ("{file}.new" first, then renamed), so a
// file under the name either has it from the start or never (a file system
// without user attributes, a file an older writer made).
//
// Readers take "{file}.1" and then "{file}".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::agent {

inline constexpr const char* kLogWriterArg = "--korvan-log-writer";
inline constexpr std::uint64_t kDefaultLogMaxBytes = 10u << 20;
inline constexpr const char* kLogStartAttr = "user.korvan.log_start";

// The stream offset kLogStartAttr gives the open file `fd`; nothing when it
// has none (or an unreadable one).
std::optional<std::uint64_t> log_file_start(int fd);

// One stream's capped log file and its rotation. Single-threaded.
class RotatingLogFile {
 public:
  RotatingLogFile(std::filesystem::path file, std::uint64_t max_bytes);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Appends `chunk` (at most max_bytes) to the file, first rotating when the
  // file would pass the cap. What cannot be written (no file, a full disk)
  // is dropped; the next call tries again.
  void write(std::string_view chunk);

 private:
  void rotate();

  std::string path_, rotated_, fresh_;
  std::uint64_t max_;
  int fd_ = -1;
  // The stream offset of the open file's first byte, and its size.
  std::uint64_t start_ = 0;
  std::uint64_t size_ = 0;
};

// The body of the writer process: copies standard input to `file` under the
// cap until end of input. Returns the exit status.
int log_writer_main(int argc, char** argv);

// The program that serves as writer (set once by the entry point; tests and
// libraries that never set it get uncapped files written by the replica).
void set_log_writer_program(std::filesystem::path program);
std::optional<std::filesystem::path> log_writer_program();

}  // namespace korvan::agent
