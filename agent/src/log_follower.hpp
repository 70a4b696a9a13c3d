#pragma once
// Following one log file that a RotatingLogFile (agent/src/log_writer.hpp)
// writes, as `tail -F` would, without losing what rotation moves away.
//
// The follower holds every file it has found open until it has read it to
// the end, so a file renamed to "{file}.1", and even one removed by the next
// rotation, is still read whole. Files are told apart by identity (device and
// inode), never by name, and taken oldest first. Once watching, a thread of
// the follower's opens each new file as soon as it takes the name (inotify on
// the directory), however seldom `read` is called; without a watch (the
// directory missing, inotify unavailable) each `read` looks by itself.
//
// A file that was rotated away before the follower could open it is lost to
// it; when the files on both sides carry their stream offsets, `read` gives
// one line in its place saying how many bytes were skipped.
//
// Thread-safe: one mutex guards the files; `read` may run on any thread.

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/src/process.hpp"

namespace korvan::agent {

enum class LogWatch { Inotify, None };

class LogFollower {
 public:
  explicit LogFollower(std::filesystem::path file, LogWatch watch = LogWatch::Inotify);
  // Ends the watch.
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Appends to `lines` each line completed since the last call, each with
  // `prefix` in front; the first call gives everything the files still hold
  // ("{file}.1", then the file). A line's end ("\n", an "\r" before it
  // dropped) must have been written; the rest waits for the next call.
  // Where bytes were skipped: "{prefix}-- {n} bytes skipped: rotated away
  // before they could be read --". Also starts the watch when it is not
  // running yet.
  void read(std::string_view prefix, std::vector<std::string>& lines);

  // How many files are held open for reading (the one being read and those
  // after it).
  std::size_t held_files_for_test();

 private:
  struct File {
    core::UniqueFd fd;
    struct stat st {};
    std::optional<std::uint64_t> start;  // stream offset of the first byte
  };

  void start_watch_locked();
  void watch_loop();
  // Opens "{file}.1" and the file; those not held yet go to the end of
  // `files_`, oldest first.
  void scan_locked();
  bool holds_locked(const struct stat& st) const;

  std::filesystem::path path_;
  std::filesystem::path rotated_;
  LogWatch watch_kind_;
  std::mutex mu_;
  // files_[0] is read from offset_ on; the others follow it, in order.
  std::deque<File> files_;
  std::uint64_t offset_ = 0;
  // Files read to their end while still under a name: held, so their
  // identities are not taken for new files (nor given to one).
  std::vector<File> done_;
  std::string partial_;
  core::UniqueFd inotify_;
  core::UniqueFd stop_;
  std::thread watch_;
};

}  // namespace korvan::agent
