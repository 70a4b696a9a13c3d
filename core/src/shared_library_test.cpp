#include "core/src/shared_library.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "testing/src/support.hpp"

namespace korvan::core {
namespace {

// Functions of real system libraries are found, work when called, and the
// library is opened once however many threads ask for it at the same time.
TEST(SharedLibrary, OpensOnceAndResolvesFunctionsThatWork) {
  double (*cos_fn)(double) = nullptr;
  double (*pow_fn)(double, double) = nullptr;
  ASSERT_TRUE(SharedLibrary::load("libm.so.6", {{"cos", cos_fn}, {"pow", pow_fn}}));
  ASSERT_NE(cos_fn, nullptr);
  ASSERT_NE(pow_fn, nullptr);
  EXPECT_EQ(cos_fn(0.0), 1.0);
  EXPECT_EQ(pow_fn(2.0, 10.0), 1024.0);

  const char* (*zlib_version)() = nullptr;
  auto zlib = SharedLibrary::open("libz.so.1");
  ASSERT_TRUE(zlib.has_value()) << zlib.error().flat();
  EXPECT_EQ((*zlib)->name(), "libz.so.1");
  ASSERT_TRUE((*zlib)->resolve({{"zlibVersion", zlib_version}}));
  EXPECT_EQ(zlib_version()[0], '1');

  std::vector<const SharedLibrary*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = SharedLibrary::open("libz.so.1").value(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const SharedLibrary*>(seen.begin(), seen.end()), std::set<const SharedLibrary*>{*zlib});
}

// A library that is missing or is no library, or one that lacks a symbol:
// the error names the library (and the symbol), and no pointer is set, not
// even those whose symbols were found.
TEST(SharedLibrary, FailuresNameWhatIsMissingAndSetNothing) {
  korvan::testing::TempDir dir;
  const std::string not_a_library = (dir / "notes.so").string();
  std::ofstream(not_a_library) << "not a library\n";
  struct Case {
    const char* name;
    std::string library;
    const char* symbol;     // taken after "cos", which libm has
    std::string message;    // the error's start
    const char* reason;     // and what follows it, in part
  };
  const Case cases[] = {
      {"missing library", "libkorvan-no-such-library.so.0", "cos",
       "Failed to load libkorvan-no-such-library.so.0: ", "No such file or directory"},
      {"not a library", not_a_library, "cos", "Failed to load " + not_a_library + ": ", ""},
      {"missing symbol", "libm.so.6", "korvan_no_such_symbol",
       "Failed to load libm.so.6: no symbol korvan_no_such_symbol", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double (*cos_fn)(double) = nullptr;
    void (*other)() = nullptr;
    auto status = SharedLibrary::load(c.library, {{"cos", cos_fn}, {c.symbol, other}});
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message().rfind(c.message, 0), 0u) << status.error().message();
    EXPECT_NE(status.error().message().find(c.reason), std::string::npos) << status.error().message();
    EXPECT_EQ(cos_fn, nullptr);
    EXPECT_EQ(other, nullptr);
  }
  auto libm = SharedLibrary::open("libm.so.6");
  ASSERT_TRUE(libm.has_value());
  auto missing = (*libm)->address("korvan_no_such_symbol");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Failed to load libm.so.6: no symbol korvan_no_such_symbol");
}

// A failed open is not remembered: once the library is there, the next call
// opens it.
TEST(SharedLibrary, FailedOpenIsTriedAgain) {
  korvan::testing::TempDir dir;
  // The file the system's zlib was loaded from.
  auto version = SharedLibrary::open("libz.so.1").value()->address("zlibVersion");
  ASSERT_TRUE(version.has_value());
  Dl_info info{};
  ASSERT_NE(::dladdr(*version, &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);

  const std::string path = (dir / "libz-copy.so.1").string();
  ASSERT_FALSE(SharedLibrary::open(path).has_value());
  std::filesystem::copy_file(info.dli_fname, path);
  auto opened = SharedLibrary::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().flat();
  const char* (*zlib_version)() = nullptr;
  EXPECT_TRUE((*opened)->resolve({{"zlibVersion", zlib_version}}));
  EXPECT_NE(zlib_version, nullptr);
}

}  // namespace
}  // namespace korvan::core
