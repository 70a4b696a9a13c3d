#include "init-actions/src/s3.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "core/src/process.hpp"
#include "testing/src/http_server.hpp"
#include "testing/src/s3_fixture.hpp"
#include "testing/src/support.hpp"

namespace korvan::init_actions {
namespace {

namespace fs = std::filesystem;
using korvan::testing::read_file;
using korvan::testing::S3Fixture;
using korvan::testing::TempDir;
using korvan::testing::write_file;

constexpr const char* kBucket = "init-data";

class S3ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVAN_REQUIRE(S3Fixture::available(), "node and the S3 test server (scripts/install-test-peers)");
    server_ = S3Fixture::start({kBucket});
    ::setenv("AWS_ACCESS_KEY_ID", S3Fixture::kAccessKeyId, 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", S3Fixture::kSecretAccessKey, 1);
    ::setenv("AWS_REGION", "eu-west-3", 1);  // the action's region must win
  }

  S3Push push(std::string source, std::string key) const {
    S3Push p;
    p.source = std::move(source);
    p.bucket = kBucket;
    p.key = std::move(key);
    p.endpoint = server_->endpoint();
    p.region = "us-east-1";
    p.timeout = core::Duration::from_secs(30);
    return p;
  }
  S3Pull pull(std::string key, fs::path destination) const {
    S3Pull p;
    p.bucket = kBucket;
    p.key = std::move(key);
    p.destination = destination.string();
    p.endpoint = server_->endpoint();
    p.region = "us-east-1";
    p.timeout = core::Duration::from_secs(30);
    return p;
  }
  // The object's content, or nothing when the bucket has no such key.
  std::optional<std::string> object(const std::string& key) const {
    core::S3Client client(core::s3_settings_from_environment(server_->endpoint(), std::string("us-east-1")));
    auto req = client.object_request("GET", kBucket, key);
    EXPECT_TRUE(req.has_value());
    auto resp = core::block_on(client.send(std::move(*req)));
    EXPECT_TRUE(resp.has_value()) << resp.error().flat();
    if (resp->status == 404) return std::nullopt;
    EXPECT_EQ(resp->status, 200) << resp->body;
    return resp->body;
  }

  std::unique_ptr<S3Fixture> server_;
  TempDir dir_;
};

TEST_F(S3ActionsTest, PushesAFileAndPullsItBack) {
  const std::string content = std::string("binary\0data", 11) + std::string(100000, 'x');
  write_file(dir_ / "data.bin", content);
  ASSERT_FALSE(core::block_on(s3_push_action(push((dir_ / "data.bin").string(), "backup/data.bin"))));
  EXPECT_EQ(object("backup/data.bin"), content);

  // Into directories that do not exist yet.
  auto nested = dir_ / "restore" / "a" / "b" / "data.bin";
  auto pulled = core::block_on(s3_pull_action(pull("backup/data.bin", nested)));
  ASSERT_FALSE(pulled) << pulled->message();
  EXPECT_EQ(read_file(nested), content);

  // Over a longer file: the result is exactly the object.
  auto longer = dir_ / "longer";
  write_file(longer, std::string(300000, 'y'));
  ASSERT_FALSE(core::block_on(s3_pull_action(pull("backup/data.bin", longer))));
  EXPECT_EQ(read_file(longer), content);
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(dir_.path()); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 3u);  // data.bin, restore, longer

  // A zero-length object arrives as an empty file.
  write_file(dir_ / "empty", "");
  ASSERT_FALSE(core::block_on(s3_push_action(push((dir_ / "empty").string(), "empty"))));
  ASSERT_FALSE(core::block_on(s3_pull_action(pull("empty", dir_ / "got-empty"))));
  EXPECT_TRUE(fs::exists(dir_ / "got-empty"));
  EXPECT_EQ(fs::file_size(dir_ / "got-empty"), 0u);
}

// Objects pass through memory a MiB at a time: one of several MiB arrives
// whole and in order, over a previous file, leaving no temporary file.
TEST_F(S3ActionsTest, AnObjectLargerThanTheMemoryBufferArrivesWhole) {
  std::string content;
  for (std::size_t i = 0; content.size() < (3u << 20) + 7; ++i) content += std::to_string(i) + ",";
  write_file(dir_ / "big", content);
  ASSERT_FALSE(core::block_on(s3_push_action(push((dir_ / "big").string(), "big"))));
  const auto restored = dir_ / "restore" / "big";
  write_file(restored, "previous");
  auto pulled = core::block_on(s3_pull_action(pull("big", restored)));
  ASSERT_FALSE(pulled) << pulled->message();
  EXPECT_EQ(fs::file_size(restored), content.size());
  EXPECT_TRUE(read_file(restored) == content) << "the file differs from the object";
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(dir_ / "restore"); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(S3ActionsTest, PushesADirectoryTreeWithoutLeavingIt) {
  auto src = dir_ / "src";
  write_file(src / "a.txt", "A");
  write_file(src / "sub" / "b.txt", "B");
  write_file(dir_ / "secret", "host file");
  fs::create_directories(src / "empty-dir");
  fs::create_symlink(src / "a.txt", src / "link-to-a");          // inside: uploaded under the link's name
  fs::create_symlink(src / "sub", src / "link-to-sub");          // inside: walked under the link's name
  fs::create_symlink(dir_ / "secret", src / "leak");             // outside the tree: skipped
  fs::create_symlink("..", src / "sub" / "up");                  // a loop back to the root: not entered again
  fs::create_symlink(src / "missing", src / "broken");           // broken: skipped
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);           // neither file nor directory: skipped

  for (std::string key : {"backup", "backup/", "backup//"}) {
    SCOPED_TRACE(key);
    auto result = core::block_on(s3_push_action(push(src.string(), key)));
    ASSERT_FALSE(result) << result->message();
  }
  struct Expect {
    std::string key;
    std::optional<std::string> content;
  };
  const std::vector<Expect> expected = {
      {"backup/a.txt", "A"},           {"backup/sub/b.txt", "B"},     {"backup/link-to-a", "A"},
      {"backup/link-to-sub/b.txt", "B"}, {"backup/leak", std::nullopt}, {"backup/sub/up/a.txt", std::nullopt},
      {"backup/broken", std::nullopt}, {"backup/fifo", std::nullopt},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.key);
    EXPECT_EQ(object(e.key), e.content);
  }

  // An empty key gives keys that begin with "/".
  auto rooted = core::block_on(s3_push_action(push((src / "sub").string(), "")));
  ASSERT_FALSE(rooted) << rooted->message();
  EXPECT_EQ(object("/b.txt"), "B");
}

TEST_F(S3ActionsTest, FailuresNameTheStepAndKeepTheDestination) {
  auto existing = dir_ / "existing";
  write_file(existing, "previous content");
  fs::create_directories(dir_ / "a-directory");
  write_file(dir_ / "plain-file", "x");
  write_file(dir_ / "upload", "u");

  struct Case {
    const char* name;
    std::function<core::Task<ActionStatus>()> run;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"missing object", [&] { return s3_pull_action(pull("no/such/key", existing)); },
       "S3 operation failed for init-data/no/such/key: get_object failed: service error"},
      {"missing bucket", [&] { auto p = pull("k", existing); p.bucket = "no-bucket"; return s3_pull_action(p); },
       "S3 operation failed for no-bucket/k: get_object failed: service error"},
      {"destination is a directory",
       [&] {
         write_file(dir_ / "obj", "o");
         EXPECT_FALSE(core::block_on(s3_push_action(push((dir_ / "obj").string(), "obj"))));
         return s3_pull_action(pull("obj", dir_ / "a-directory"));
       },
       "S3 operation failed for init-data/obj: failed to create file: "},
      {"parent is a file", [&] { return s3_pull_action(pull("obj", dir_ / "plain-file" / "x")); },
       "S3 operation failed for init-data/obj: failed to create destination directory: Not a directory (os error 20)"},
      {"unreachable endpoint",
       [&] { auto p = pull("obj", existing); p.endpoint = "http://127.0.0.1:1"; return s3_pull_action(p); },
       "S3 operation failed for init-data/obj: get_object failed: dispatch failure"},
      {"unusable endpoint", [&] { auto p = pull("obj", existing); p.endpoint = "::"; return s3_pull_action(p); },
       "S3 operation failed for init-data/obj: get_object failed: failed to construct request"},
      {"push of a missing source", [&] { return s3_push_action(push((dir_ / "nope").string(), "k")); },
       "S3 operation failed for init-data/k: source path '" + (dir_ / "nope").string() + "' does not exist"},
      {"push to a missing bucket",
       [&] { auto p = push((dir_ / "upload").string(), "k"); p.bucket = "no-bucket"; return s3_push_action(p); },
       "S3 operation failed for no-bucket/k: put_object failed: service error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = core::block_on(c.run());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind(), Errc::S3Failed);
    EXPECT_EQ(result->message().substr(0, c.message_prefix.size()), c.message_prefix) << result->message();
    EXPECT_EQ(read_file(existing), "previous content");
  }
}

TEST_F(S3ActionsTest, CredentialsComeFromTheEnvironmentOrTheSharedFiles) {
  write_file(dir_ / "f", "content");
  struct Case {
    const char* name;
    std::optional<std::string> env_secret;
    std::string file_secret;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"environment", S3Fixture::kSecretAccessKey, "wrong", true},
      {"wrong secret in the environment", "wrong", S3Fixture::kSecretAccessKey, false},
      {"credentials file", std::nullopt, S3Fixture::kSecretAccessKey, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    write_file(home / ".aws" / "credentials",
               "[other]\naws_access_key_id = X\naws_secret_access_key = X\n\n[default]\naws_access_key_id = " +
                   std::string(S3Fixture::kAccessKeyId) + "\naws_secret_access_key = " + c.file_secret + "\n");
    ::setenv("HOME", home.path().c_str(), 1);
    if (c.env_secret) {
      ::setenv("AWS_ACCESS_KEY_ID", S3Fixture::kAccessKeyId, 1);
      ::setenv("AWS_SECRET_ACCESS_KEY", c.env_secret->c_str(), 1);
    } else {
      ::unsetenv("AWS_ACCESS_KEY_ID");
      ::unsetenv("AWS_SECRET_ACCESS_KEY");
    }
    auto result = core::block_on(s3_push_action(push((dir_ / "f").string(), "cred")));
    EXPECT_EQ(!result.has_value(), c.ok) << (result ? result->message() : "");
    if (!c.ok && result) {
      EXPECT_EQ(result->reason, "put_object failed: service error");
    }
  }
}

// A listener that completes handshakes but never reads or answers.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  const std::string& url() const { return url_; }

 private:
  core::UniqueFd fd_;
  std::string url_;
};

TEST(S3ActionsTimeout, RequestsWithoutAnswerEndAtTheActionsLimit) {
  SilentListener silent;
  TempDir dir;
  write_file(dir / "f", "x");
  write_file(dir / "dest", "keep");
  S3Pull p;
  p.bucket = "b";
  p.key = "k";
  p.destination = (dir / "dest").string();
  p.endpoint = silent.url();
  p.timeout = core::Duration::from_millis(300);
  auto pulled = core::block_on(s3_pull_action(p));
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(pulled->message(), "Timeout exceeded: 300ms");
  EXPECT_EQ(read_file(dir / "dest"), "keep");

  S3Push s;
  s.source = (dir / "f").string();
  s.bucket = "b";
  s.key = "k";
  s.endpoint = silent.url();
  s.timeout = core::Duration::from_millis(300);
  auto pushed = core::block_on(s3_push_action(s));
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->message(), "Timeout exceeded: 300ms");
}

TEST(S3ActionsTimeout, TheLimitEndsWithTheAnswersHead) {
  struct Case {
    const char* name;
    std::chrono::milliseconds drip;  // pause before each body byte
    core::Duration timeout;
  };
  const std::vector<Case> cases = {
      {"body slower than the limit", std::chrono::milliseconds(400), core::Duration::from_millis(300)},
      {"limit too large for the clock", std::chrono::milliseconds(0), core::Duration{~std::uint64_t{0}, 999'999'999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korvan::testing::TestHttpServer server([&](const korvan::testing::TestHttpRequest&) {
      auto r = korvan::testing::TestHttpResponse::text(200, "object", "application/octet-stream");
      r.drip_interval = c.drip;
      return r;
    });
    TempDir dir;
    S3Pull p;
    p.bucket = "b";
    p.key = "k";
    p.destination = (dir / "sub" / "dest").string();
    p.endpoint = server.url();
    p.region = "us-east-1";
    p.timeout = c.timeout;
    auto pulled = core::block_on(s3_pull_action(p));
    EXPECT_FALSE(pulled.has_value()) << pulled->message();
    EXPECT_EQ(read_file(dir / "sub" / "dest"), "object");
  }
}

// A body that ends early after more than the memory buffer went to the
// temporary file: the pull fails, the previous file stays as it was and the
// temporary file is gone.
TEST(S3ActionsStream, ABodyCutShortKeepsTheDestination) {
  const std::string sent(3u << 20, 'z');
  korvan::testing::TestHttpServer server([&](const korvan::testing::TestHttpRequest&) {
    korvan::testing::TestHttpResponse r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sent.size() * 2) + "\r\n\r\n" + sent;
    return r;
  });
  TempDir dir;
  write_file(dir / "dest", "keep");
  S3Pull p;
  p.bucket = "b";
  p.key = "k";
  p.destination = (dir / "dest").string();
  p.endpoint = server.url();
  p.region = "us-east-1";
  p.timeout = core::Duration::from_secs(30);
  auto pulled = core::block_on(s3_pull_action(p));
  ASSERT_TRUE(pulled.has_value());
  EXPECT_EQ(pulled->message(), "S3 operation failed for b/k: failed to read body: IO error");
  EXPECT_EQ(read_file(dir / "dest"), "keep");
  std::size_t entries = 0;
  for (auto it = fs::directory_iterator(dir.path()); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";
}

TEST(S3EntryKey, TrailingSlashesOfThePrefixCollapse) {
  struct Case {
    std::string prefix, name, key;
  };
  const std::vector<Case> cases = {
      {"backup", "a.txt", "backup/a.txt"}, {"backup/", "a.txt", "backup/a.txt"},
      {"backup//", "a.txt", "backup/a.txt"}, {"", "a.txt", "/a.txt"},
      {"p", "bad\xff" "name", "p/bad\xEF\xBF\xBD" "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(s3_entry_key(c.prefix, c.name), c.key);
  }
}

}  // namespace
}  // namespace korvan::init_actions
