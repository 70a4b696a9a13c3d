// The image store under several korvan processes at once, and after one of
// them was killed: what each command reported as stored stays stored, and
// what a killed command left is removed by the next one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/src/process.hpp"
#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string bin() { return testing::korvan_binary().string(); }

// The OCI layout at `layout` as an archive `import` reads.
fs::path archive_of(const fs::path& layout, const fs::path& archive) {
  auto r = testing::run_command({"tar", "-C", layout.string(), "-cf", archive.string(), "oci-layout", "index.json",
                                 "blobs"});
  if (r.exit_code != 0) throw std::runtime_error("tar failed: " + r.err);
  return archive;
}

// Names in `dir` that start with `prefix`.
std::vector<std::string> entries_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& name : testing::dir_entries(dir))
    if (name.starts_with(prefix)) out.push_back(name);
  return out;
}

class ImageStoreProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(fs::exists(testing::korvan_binary()), "the built korvan program");
    KORVAN_REQUIRE(testing::busybox_binary().has_value(), "busybox-static");
  }
  // Three different images (0, 1 and 2 layers of filler on busybox) as OCI
  // layouts.
  std::vector<fs::path> build_layouts(std::size_t filler_bytes) {
    std::vector<fs::path> layouts;
    for (std::size_t i = 0; i < 3; ++i) {
      layouts.push_back(dir_ / ("layout" + std::to_string(i)));
      testing::build_busybox_image(layouts.back(), "latest", i, filler_bytes);
    }
    return layouts;
  }
  testing::TempDir dir_;
};

TEST_F(ImageStoreProcesses, ConcurrentPullsAndImportsKeepEveryImage) {
  KORVAN_REQUIRE(testing::RegistryFixture::available(),
                 "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)");
  auto registry = testing::RegistryFixture::start();
  const auto layouts = build_layouts(1 << 20);
  std::vector<std::string> images;
  std::vector<std::vector<std::string>> commands;
  const fs::path state = dir_ / "state";
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    const std::string pulled = "korvan/pulled" + std::to_string(i) + ":1";
    registry->push(layouts[i], "latest", pulled);
    images.push_back(registry->host() + "/" + pulled);
    commands.push_back({bin(), "--state-dir", state.string(), "pull", images.back()});
    const std::string imported = "local/imported" + std::to_string(i) + ":v1";
    images.push_back(imported);
    commands.push_back({bin(), "--state-dir", state.string(), "import",
                        archive_of(layouts[i], dir_ / ("image" + std::to_string(i) + ".tar")).string(), "--tag",
                        imported});
  }

  // All six at once, each into the store's index.
  std::vector<testing::CommandResult> results(commands.size());
  {
    std::vector<std::jthread> running;
    for (std::size_t i = 0; i < commands.size(); ++i)
      running.emplace_back([&, i] { results[i] = testing::run_command(commands[i]); });
  }
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i][3] + " " + images[i]);
    ASSERT_EQ(results[i].exit_code, 0) << results[i].out << results[i].err;
  }

  for (std::size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(images[i]);
    const fs::path out = dir_ / ("export" + std::to_string(i) + ".tar");
    auto exported = testing::run_command({bin(), "--state-dir", state.string(), "export", "-o", out.string(), images[i]});
    EXPECT_EQ(exported.exit_code, 0) << exported.out << exported.err;
    EXPECT_TRUE(fs::exists(out));
  }
  EXPECT_EQ(entries_starting(state / "registry", "index.json.tmp"), std::vector<std::string>{});
}

TEST_F(ImageStoreProcesses, KilledImportLeavesNothingOnceAnotherRuns) {
  const auto layouts = build_layouts(8 << 20);
  const fs::path state = dir_ / "state";
  const fs::path blobs = state / "registry" / "blobs";
  const fs::path archive = archive_of(layouts[2], dir_ / "big.tar");
  // The import reads its archive from a pipe the test feeds: it is killed
  // while its staging holds part of a layer, whatever the machine's speed.
  const fs::path fifo = dir_ / "fed.tar";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto import = testing::TestProcess::start({bin(), "--state-dir", state.string(), "import", fifo.string()}, {},
                                            dir_ / "import.log");
  {
    // Opened once the import has opened its end; a write to an import that
    // gave up fails instead of ending the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    core::UniqueFd feed;
    ASSERT_TRUE(testing::wait_until(
        [&] {
          feed = core::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
          return feed.valid() || !import->running();
        },
        30s))
        << import->log();
    ASSERT_TRUE(feed.valid()) << import->log();
    ASSERT_EQ(::fcntl(feed.get(), F_SETFL, 0), 0);
    const std::string bytes = testing::read_file(archive);
    const std::size_t part = bytes.size() / 2;
    for (std::size_t at = 0; at < part;) {
      ssize_t n = ::write(feed.get(), bytes.data() + at, part - at);
      ASSERT_GT(n, 0);
      at += static_cast<std::size_t>(n);
    }
    ASSERT_TRUE(testing::wait_until(
        [&] {
          for (const auto& name : entries_starting(blobs, ".incoming-"))
            for (const auto& entry : fs::directory_iterator(blobs / name))
              if (entry.is_regular_file() && entry.file_size() > (1 << 20)) return true;
          return false;
        },
        30s))
        << import->log();
    ASSERT_EQ(::kill(import->pid(), SIGKILL), 0);
    import->stop();
  }
  ASSERT_EQ(entries_starting(blobs, ".incoming-").size(), 1u) << "the killed import's staging is there";
  // Staging directories left by imports of an earlier version, which took no
  // lock: one untouched for an hour goes, one written a moment ago (an
  // import of that version may still be running) stays.
  testing::write_file(blobs / ".staging-Ab12Cd" / "partial", "part of a layer");
  const auto hour_ago = fs::file_time_type::clock::now() - 1h;
  fs::last_write_time(blobs / ".staging-Ab12Cd" / "partial", hour_ago);
  fs::last_write_time(blobs / ".staging-Ab12Cd", hour_ago);
  testing::write_file(blobs / ".staging-Recent" / "partial", "part of a layer");

  auto next = testing::run_command({bin(), "--state-dir", state.string(), "import", archive.string(), "--tag", "app:v1"});
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(testing::dir_entries(blobs), (std::vector<std::string>{".staging-Recent", "sha256"}));
}

TEST_F(ImageStoreProcesses, KilledExportLeavesNothingOnceAnotherRuns) {
  const auto layouts = build_layouts(32 << 20);
  const fs::path state = dir_ / "state";
  auto imported = testing::run_command(
      {bin(), "--state-dir", state.string(), "import", archive_of(layouts[1], dir_ / "big.tar").string(), "--tag",
       "app:v1"});
  ASSERT_EQ(imported.exit_code, 0) << imported.out << imported.err;
  const fs::path out_dir = dir_ / "out";
  fs::create_directories(out_dir);
  // A file of the user's that only looks like an export's temporary file.
  testing::write_file(out_dir / "app.tar.gz.tmp.mine00", "notes");

  // Compressing 32 MiB of noise takes long enough to kill the export while
  // its temporary file grows.
  auto export_to = [&](const std::string& log) {
    return testing::TestProcess::start(
        {bin(), "--state-dir", state.string(), "export", "--gzip", "-o", (out_dir / "app.tar").string(), "app:v1"}, {},
        dir_ / log);
  };
  auto killed = export_to("export.log");
  const auto temps = [&] { return entries_starting(out_dir, "app.tar.gz.tmp."); };
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const auto& name : temps())
          if (std::error_code ec; name != "app.tar.gz.tmp.mine00" && fs::file_size(out_dir / name, ec) > (1 << 20) && !ec)
            return true;
        return false;
      },
      30s, 1ms))
      << killed->log();
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  killed->stop();
  ASSERT_EQ(temps().size(), 2u) << "the killed export's file is there";
  EXPECT_FALSE(fs::exists(out_dir / "app.tar.gz"));

  auto next = testing::run_command(
      {bin(), "--state-dir", state.string(), "export", "--gzip", "-o", (out_dir / "app.tar").string(), "app:v1"});
  ASSERT_EQ(next.exit_code, 0) << next.out << next.err;
  EXPECT_EQ(testing::dir_entries(out_dir), (std::vector<std::string>{"app.tar.gz", "app.tar.gz.tmp.mine00"}));
}

}  // namespace
}  // namespace korvan::cli
