// node_config.json and the cluster join token: file form, atomic replacement,
// strict reading, the token's two base64 forms and the time text.

#include "bin/runtime/src/commands/node/node_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <variant>

#include "core/src/base64.hpp"
#include "testing/src/support.hpp"

namespace korvan::cli::node {
namespace {

using korvan::testing::read_file;
using korvan::testing::TempDir;
using korvan::testing::write_file;

NodeConfig sample_config() {
  NodeConfig c;
  c.node_id = "4f9c2a1e-7b3d-4c55-9a0e-0123456789ab";
  c.raft_node_id = 1;
  c.advertise_addr = "10.0.0.1";
  c.api_port = 3669;
  c.raft_port = 9000;
  c.overlay_port = 51820;
  c.overlay_cidr = "10.200.0.0/16";
  c.wireguard_private_key = core::Secret("oAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAEE=");
  c.wireguard_public_key = "L+V9o0fNYkMVKNqsX7spBzD/9oSvxM/C7ZCZX1jLO3Q=";
  c.is_leader = true;
  c.created_at = "2025-03-01T12:30:05.250+00:00";
  return c;
}

TEST(NodeConfigFile, SavesPrettyJsonThatLoadsBackWithOwnerOnlyMode) {
  TempDir dir;
  ASSERT_TRUE(save_node_config(dir.path(), sample_config()));
  EXPECT_EQ(read_file(dir / "node_config.json"),
            "{\n"
            "  \"node_id\": \"4f9c2a1e-7b3d-4c55-9a0e-0123456789ab\",\n"
            "  \"raft_node_id\": 1,\n"
            "  \"advertise_addr\": \"10.0.0.1\",\n"
            "  \"api_port\": 3669,\n"
            "  \"raft_port\": 9000,\n"
            "  \"overlay_port\": 51820,\n"
            "  \"overlay_cidr\": \"10.200.0.0/16\",\n"
            "  \"wireguard_private_key\": \"oAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAEE=\",\n"
            "  \"wireguard_public_key\": \"L+V9o0fNYkMVKNqsX7spBzD/9oSvxM/C7ZCZX1jLO3Q=\",\n"
            "  \"is_leader\": true,\n"
            "  \"created_at\": \"2025-03-01T12:30:05.250+00:00\"\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "node_config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = load_node_config(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().flat();
  EXPECT_EQ(*loaded, sample_config());
}

TEST(NodeConfigFile, ReplacementIsAtomicAndNarrowsAWideFile) {
  TempDir dir;
  const auto path = dir / "node_config.json";
  write_file(path, "old contents");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // A reader that opened the old file keeps seeing it whole: the new text
  // goes to a new inode that is renamed over the name.
  int old_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  struct stat before {};
  ASSERT_EQ(::fstat(old_fd, &before), 0);

  ASSERT_TRUE(save_node_config(dir.path(), sample_config()));

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  char buf[64] = {};
  ASSERT_EQ(::pread(old_fd, buf, sizeof buf - 1, 0), 12);
  EXPECT_STREQ(buf, "old contents");
  ::close(old_fd);
  // Nothing but the file itself is left in the directory.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"node_config.json"});
}

TEST(NodeConfigFile, AFailedReplacementLeavesWhatWasThere) {
  TempDir dir;
  // A directory in the file's place cannot be renamed over, root or not.
  write_file(dir / "node_config.json" / "keep", "kept");
  auto saved = save_node_config(dir.path(), sample_config());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Failed to write node config to " + (dir / "node_config.json").string());
  EXPECT_EQ(read_file(dir / "node_config.json" / "keep"), "kept");
  // The temporary file is gone too.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"node_config.json"});
}

TEST(NodeConfigFile, LoadRefusesWhatIsNotAWholeRecord) {
  const std::string good = node_config_json(sample_config());
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char* name;
    std::string text;
    bool loads;
    std::string cause;  // substring of the first cause
  };
  const std::vector<Case> cases = {
      {"extra key", replace("\"is_leader\"", "\"labels\": {\"a\": 1},\n  \"is_leader\""), true, ""},
      {"surrounding whitespace", "\n  " + good + "\n\t", true, ""},
      {"missing is_leader", replace("  \"is_leader\": true,\n", ""), false, "missing field `is_leader`"},
      {"port above 65535", replace("3669", "70000"), false, "invalid value: integer `70000`"},
      {"negative raft id", replace("\"raft_node_id\": 1", "\"raft_node_id\": -1"), false, "invalid value"},
      {"repeated key", replace("\"is_leader\": true", "\"is_leader\": true, \"is_leader\": false"), false,
       "duplicate field `is_leader`"},
      {"trailing text", good + " x", false, "trailing characters"},
      {"port as text", replace("3669", "\"3669\""), false, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "node_config.json", c.text);
    auto loaded = load_node_config(dir.path());
    ASSERT_EQ(loaded.has_value(), c.loads) << (loaded ? "" : loaded.error().flat());
    if (c.loads) continue;
    EXPECT_EQ(loaded.error().message(), "Failed to parse node config");
    ASSERT_EQ(loaded.error().causes().size(), 1u);
    EXPECT_NE(loaded.error().causes()[0].find(c.cause), std::string::npos) << loaded.error().causes()[0];
  }
}

TEST(NodeConfigFile, LoadReportsUnreadableFilesWithTheirPath) {
  TempDir dir;
  auto missing = load_node_config(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read node config from " + (dir / "node_config.json").string());
  if (!std::filesystem::exists("/var/lib/korvan/node_config.json")) {
    EXPECT_EQ(load_node_config(kDefaultDataDir).error().message(),
              "Failed to read node config from /var/lib/korvan/node_config.json");
  }

  write_file(dir / "node_config.json", "{\"node_id\": \"\xff\"}");
  auto not_utf8 = load_node_config(dir.path());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "Failed to read node config from " + (dir / "node_config.json").string());
}

TEST(TimeText, FractionHasTheFewestExactDigits) {
  using namespace std::chrono;
  // 2025-03-01T12:30:05 UTC
  const sys_seconds base = sys_days(year(2025) / 3 / 1) + hours(12) + minutes(30) + seconds(5);
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2025-03-01T12:30:05+00:00"},
      {milliseconds(250), "2025-03-01T12:30:05.250+00:00"},
      {microseconds(250001), "2025-03-01T12:30:05.250001+00:00"},
      {nanoseconds(1), "2025-03-01T12:30:05.000000001+00:00"},
      {nanoseconds(999'999'999), "2025-03-01T12:30:05.999999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(system_clock::time_point(base) + duration_cast<system_clock::duration>(c.offset)),
              c.text);
  }
  EXPECT_EQ(format_rfc3339(system_clock::time_point(sys_days(year(2026) / 1 / 1))), "2026-01-01T00:00:00+00:00");
}

ClusterJoinToken sample_token() {
  return ClusterJoinToken{"10.0.0.1:3669", "10.0.0.1:9000", "L+V9o0fNYkMVKNqsX7spBzD/9oSvxM/C7ZCZX1jLO3Q=",
                          "10.200.0.0/16", core::Secret("s3cr3t-s3cr3t"), "2025-03-01T12:30:05+00:00"};
}

TEST(ClusterJoinTokenText, EncodesCompactJsonAsUnpaddedUrlSafeBase64) {
  const std::string text = sample_token().encode();
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto json = core::base64_decode(text, core::Base64Alphabet::UrlSafe, core::Base64Padding::None);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"api_endpoint\":\"10.0.0.1:3669\",\"raft_endpoint\":\"10.0.0.1:9000\",\"leader_wg_pubkey\":"
            "\"L+V9o0fNYkMVKNqsX7spBzD/9oSvxM/C7ZCZX1jLO3Q=\",\"overlay_cidr\":\"10.200.0.0/16\",\"auth_secret\":"
            "\"s3cr3t-s3cr3t\",\"created_at\":\"2025-03-01T12:30:05+00:00\"}");
  auto back = ClusterJoinToken::decode(text);
  ASSERT_TRUE(std::holds_alternative<ClusterJoinToken>(back));
  EXPECT_EQ(std::get<ClusterJoinToken>(back), sample_token());
}

TEST(ClusterJoinTokenText, DecodingAcceptsExactlyTheTwoForms) {
  using core::Base64Alphabet;
  using core::Base64Padding;
  const std::string json =
      "{\"api_endpoint\":\"a\",\"raft_endpoint\":\"b\",\"leader_wg_pubkey\":\"c\",\"overlay_cidr\":\"d\","
      "\"auth_secret\":\"e\",\"created_at\":\"f\"}";
  const std::string url = core::base64_encode(json, Base64Alphabet::UrlSafe, Base64Padding::None);
  const std::string standard = core::base64_encode(json, Base64Alphabet::Standard, Base64Padding::Required);
  // JSON bytes whose encodings hold "-" or "_" (">" and "?" runs) and need padding.
  const std::string awkward = "{\"api_endpoint\":\">>>?\",\"raft_endpoint\":\"b\",\"leader_wg_pubkey\":\"c\","
                              "\"overlay_cidr\":\"d\",\"auth_secret\":\"e\",\"created_at\":\"f\"} ";
  const std::string awkward_url_padded = core::base64_encode(awkward, Base64Alphabet::UrlSafe, Base64Padding::Required);
  ASSERT_NE(awkward_url_padded.find_first_of("-_"), std::string::npos);
  ASSERT_NE(awkward_url_padded.find('='), std::string::npos);

  using F = ClusterJoinToken::DecodeFailure;
  struct Case {
    const char* name;
    std::string text;
    std::optional<F> failure;  // none: decodes
  };
  const std::vector<Case> cases = {
      {"url-safe unpadded", url, std::nullopt},
      {"standard padded", standard, std::nullopt},
      {"trailing newline", url + "\n", F::NotBase64},
      {"leading space", " " + url, F::NotBase64},
      {"url-safe with padding and -/_", awkward_url_padded, F::NotBase64},
      {"json without auth_secret",
       core::base64_encode("{\"api_endpoint\":\"a\",\"raft_endpoint\":\"b\",\"leader_wg_pubkey\":\"c\","
                           "\"overlay_cidr\":\"d\",\"created_at\":\"f\"}",
                           Base64Alphabet::UrlSafe, Base64Padding::None),
       F::NotJson},
      {"json with an extra key",
       core::base64_encode(json.substr(0, json.size() - 1) + ",\"extra\":[1]}", Base64Alphabet::UrlSafe,
                           Base64Padding::None),
       std::nullopt},
      {"json with a repeated key",
       core::base64_encode(json.substr(0, json.size() - 1) + ",\"auth_secret\":\"x\"}", Base64Alphabet::UrlSafe,
                           Base64Padding::None),
       F::NotJson},
      {"not json", core::base64_encode("hello", Base64Alphabet::UrlSafe, Base64Padding::None), F::NotJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = ClusterJoinToken::decode(c.text);
    if (!c.failure) {
      ASSERT_TRUE(std::holds_alternative<ClusterJoinToken>(decoded))
          << std::get<ClusterJoinToken::DecodeError>(decoded).cause.flat();
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ClusterJoinToken::DecodeError>(decoded));
    EXPECT_EQ(std::get<ClusterJoinToken::DecodeError>(decoded).failure, *c.failure);
  }
  // A padded url-safe text without "-" and "_" is standard base64 too.
  const std::string plain_padded = core::base64_encode(json + " ", Base64Alphabet::UrlSafe, Base64Padding::Required);
  if (plain_padded.find_first_of("-_") == std::string::npos && plain_padded.find('=') != std::string::npos)
    EXPECT_TRUE(std::holds_alternative<ClusterJoinToken>(ClusterJoinToken::decode(plain_padded)));
}

TEST(JoinTokenRecords, KeepOnlyHashesAndDropExpiredOnes) {
  TempDir dir;
  auto none = load_join_token_records(dir.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(add_join_token_record(dir.path(), {"aa", "t1", 100}, 50));
  ASSERT_TRUE(add_join_token_record(dir.path(), {"bb", "t2", 300}, 200));  // drops "aa" (expired at 100)
  auto records = load_join_token_records(dir.path());
  ASSERT_TRUE(records) << records.error().flat();
  EXPECT_EQ(*records, (std::vector<JoinTokenRecord>{{"bb", "t2", 300}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "join_tokens.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace korvan::cli::node
