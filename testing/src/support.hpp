#pragma once
// Test support shared by every library's tests: temporary directories, free
// loopback ports, capability requirements and paths of the source/build tree.

#include <filesystem>
#include <string>
#include <vector>

namespace korvan::testing {

// A fresh directory under $TMPDIR, removed recursively on destruction.
class TempDir {
 public:
  TempDir();
  // A fresh directory below `under` instead.
  explicit TempDir(const std::filesystem::path& under);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

// Makes a chain of `depth` directories named `name` below `dir` (made
// relative to each other, so the chain may be deeper than any path).
void make_directory_chain(const std::filesystem::path& dir, std::size_t depth, const std::string& name = "d");
// Where deep trees are quick to make and remove: /dev/shm (a tmpfs) when it
// is writable, else the temporary directory. (On ext4 removing a chain of
// 30,000 directories takes a minute.)
std::filesystem::path quick_scratch_dir();

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Capabilities a test may need from the machine.
enum class Capability { Root, Network, Program };

// True when CI=true: a missing capability is then a failure, not a skip.
bool in_ci();
// The source and build trees (set by CTest; fall back to the working directory).
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// The built korvan binary.
std::filesystem::path korvan_binary();
// The environment that keeps a korvan run's root file systems, bundles,
// image cache and volumes under `dir`, without colours in its output.
std::vector<std::string> korvan_dirs_env(const std::filesystem::path& dir);
// True when `program` is on PATH.
bool have_program(const std::string& program);
bool is_root();
// Mount points at or below `prefix` in this process's mount table.
std::vector<std::string> mount_points_below(const std::filesystem::path& prefix);
// The names in `dir`, sorted; none when it cannot be read.
std::vector<std::string> dir_entries(const std::filesystem::path& dir);
// The threads of this process named `name` (as pthread_setname_np sets it).
// A thread just joined may still be counted for a moment, while the kernel
// ends it.
std::size_t threads_named(const std::string& name);

// Result of running a command line to completion.
struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs argv (no shell) with optional extra environment "K=V" entries and stdin
// text, capturing both output streams.
CommandResult run_command(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env = {},
                          const std::string& stdin_text = "");

// The sanitizer this code was compiled under ("AddressSanitizer",
// "ThreadSanitizer"), nullptr for a normal build. Known at compile time: the
// sanitizer builds instrument every file, the tests' own included.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr const char* kSanitizer = "AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
inline constexpr const char* kSanitizer = "ThreadSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr const char* kSanitizer = "AddressSanitizer";
#elif __has_feature(thread_sanitizer)
inline constexpr const char* kSanitizer = "ThreadSanitizer";
#else
inline constexpr const char* kSanitizer = nullptr;
#endif
#else
inline constexpr const char* kSanitizer = nullptr;
#endif

}  // namespace korvan::testing

// Skips the test in a sanitizer build, saying why it cannot run there (its
// measure is the process's memory or address space, which the sanitizer's
// shadow memory takes over). Unlike KORVAN_REQUIRE it skips under CI=true
// too: what is missing is the build's, not the machine's.
#define KORVAN_SKIP_UNDER_SANITIZER(why)                                          \
  do {                                                                            \
    if (::korvan::testing::kSanitizer != nullptr)                                 \
      GTEST_SKIP() << "cannot run under " << ::korvan::testing::kSanitizer << ": " \
                   << why;                                                        \
  } while (0)

// Skips the test when the machine lacks what it needs; under CI=true fails it.
#define KORVAN_REQUIRE(cond, what)                                           \
  do {                                                                       \
    if (!(cond)) {                                                           \
      if (::korvan::testing::in_ci()) FAIL() << "CI lacks required " << what; \
      GTEST_SKIP() << "requires " << what;                                   \
    }                                                                        \
  } while (0)
