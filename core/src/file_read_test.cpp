#include "core/src/file_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/src/support.hpp"

namespace korvan::core {
namespace {

namespace fs = std::filesystem;

// The check that lets inspecting commands judge a directory without
// creating it: it never creates anything, whatever it answers.
TEST(CheckCreatableDirectory, JudgesWithoutCreating) {
  korvan::testing::TempDir dir;
  fs::create_directories(dir / "present");
  std::ofstream(dir / "file") << "x";
  struct Case {
    const char* name;
    fs::path path;
    bool ok;
    std::string error;  // prefix of the error's flat text
  };
  const Case cases[] = {
      {"existing directory", dir / "present", true, ""},
      {"missing under a writable one", dir / "a" / "b" / "c", true, ""},
      {"below a file", dir / "file" / "sub", false,
       "directory " + (dir / "file" / "sub").string() + " cannot be created: Not a directory"},
      {"the path is a file", dir / "file", false, "directory " + (dir / "file").string() + " cannot be created"},
      {"under /proc", "/proc/korvan-no-such-dir/x", false,
       "directory /proc/korvan-no-such-dir/x cannot be created in /proc: "},
      {"empty path", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_creatable_directory(c.path);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!checked) {
      EXPECT_EQ(checked.error().flat().rfind(c.error, 0), 0u) << checked.error().flat();
    }
  }
  EXPECT_FALSE(fs::exists(dir / "a"));
}

}  // namespace
}  // namespace korvan::core
