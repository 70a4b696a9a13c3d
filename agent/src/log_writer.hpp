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
// Readers take "{file}.1" and then "{file}".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvan::agent {

inline constexpr const char* kLogWriterArg = "--korvan-log-writer";
inline constexpr std::uint64_t kDefaultLogMaxBytes = 10u << 20;

// The body of the writer process: copies standard input to `file` under the
// cap until end of input. Returns the exit status.
int log_writer_main(int argc, char** argv);

// The program that serves as writer (set once by the entry point; tests and
// libraries that never set it get uncapped files written by the replica).
void set_log_writer_program(std::filesystem::path program);
std::optional<std::filesystem::path> log_writer_program();

}  // namespace korvan::agent
