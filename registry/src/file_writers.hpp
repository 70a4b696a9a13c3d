#pragma once
// Internal to the registry library: finishes files the layer unpacker has
// created, on a few helper threads. The unpacker keeps every change to the
// tree's names (create, link, remove) on its own thread and in archive
// order; what is left of a regular file once it exists — its bytes, owner,
// mode and close — touches only that file's descriptor, so it can run in any
// order beside the rest. That takes most system calls per file off the
// thread that reads the archive, and one file waiting on the file system no
// longer stalls the others.
//
// Errors: the first failure is kept and finish() hands it back (what failed
// with the path, and the errno) for the unpacker to word like its own; once
// one failed, failed() answers true so the unpacker stops early. Files
// handed over after a failure are closed without being written.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/src/process.hpp"

namespace korvan::registry {

// One file still to be finished: created and empty (`fd` set), or still to be
// created as `name` in the directory `parent` (`fd` not set). Creating it
// replaces what is at that name, as the unpacker's own create does (see
// create_file); the unpacker hands a file over uncreated only while nothing
// else it does can touch that name before the file exists.
struct PendingFile {
  core::UniqueFd fd;
  std::shared_ptr<const core::UniqueFd> parent;
  std::string name;
  // The file's bytes from offset 0; `size` past their end is a hole that the
  // file is extended over.
  std::vector<std::uint8_t> data;
  std::uint64_t size = 0;
  // Applied before the mode (a change of owner clears set-user-ID bits).
  std::optional<std::pair<uid_t, gid_t>> owner;
  mode_t mode = 0;
  // Whether a refused owner drops the set-user-ID and set-group-ID bits.
  bool strip_privileges_without_owner = false;
  // The path errors name.
  std::string display_path;
};

// Creates the regular file `name` in the directory `dir`, empty, never
// through a link; whatever is at the name (not a directory) is replaced. A
// descriptor open for writing, or -1 with errno.
int create_file(int dir, const char* name);

class FileWriters {
 public:
  // `threads` helpers; at most `max_files` files (each holds a descriptor)
  // and `max_bytes` of content wait at once, submit() blocks beyond that.
  FileWriters(unsigned threads, std::size_t max_files, std::size_t max_bytes);
  // Waits for the files handed over (as finish() does, dropping its result).
  ~FileWriters();
  FileWriters(const FileWriters&) = delete;
  FileWriters& operator=(const FileWriters&) = delete;

  struct Failure {
    std::string what;  // "failed to write file <path>"
    int err = 0;       // errno; 0 for a short write
  };

  // A buffer for the next file's bytes: an empty one kept from a finished
  // file when there is one, so steady unpacking reuses memory that is
  // already mapped instead of faulting in fresh pages for every file.
  std::vector<std::uint8_t> take_buffer();
  // Hands a file over. Helpers are woken for a batch of files, not for
  // each one (a wake-up is a system call and a switch for both threads), or
  // at once for a large file; flush() and finish() wake them for the rest.
  void submit(PendingFile file);
  // Wakes helpers for whatever is queued: call before the submitting thread
  // may wait on something else for a while.
  void flush();
  // True once any file failed.
  bool failed() const;
  // Waits until every file handed over is finished; the first failure.
  // Call from the submitting thread, after its last submit().
  std::optional<Failure> finish();

 private:
  void work();
  // With mu_ held: wakes idle helpers when files are queued.
  void wake_for_queue();
  static std::optional<Failure> write_one(PendingFile& file);

  const std::size_t max_files_;
  const std::size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;   // workers: a file or stop
  std::condition_variable room_cv_;   // submitter: room, or all done
  std::deque<PendingFile> queue_;
  std::size_t files_in_flight_ = 0;   // queued plus being written
  std::size_t bytes_in_flight_ = 0;
  // Wake-ups cost a system call each: sent only to whoever waits.
  unsigned idle_workers_ = 0;
  bool submitter_waiting_ = false;
  std::vector<std::vector<std::uint8_t>> spare_buffers_;
  bool stop_ = false;
  std::optional<Failure> error_;
  std::vector<std::thread> threads_;
};

}  // namespace korvan::registry
