#include "core/src/http_framing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>

#include <vector>

namespace korvan::core {
namespace {

namespace http = boost::beast::http;

struct Head {
  std::vector<std::string> transfer_encodings;
  int content_lengths = 0;
  int hosts = 1;
};

std::optional<FramingRefusal> judge(const Head& h) {
  RequestFraming f;
  for (const auto& te : h.transfer_encodings) f.add_transfer_encoding(te);
  for (int i = 0; i < h.content_lengths; ++i) f.add_content_length();
  for (int i = 0; i < h.hosts; ++i) f.add_host();
  return f.check();
}

TEST(RequestFraming, AcceptsOnlyHeadsWhoseBodyEndCanBeTold) {
  struct Case {
    std::string name;
    Head head;
    unsigned status;  // 0: accepted
    std::string reason = "";
  };
  const std::vector<Case> cases = {
      {"no framing headers", {}, 0},
      {"a length", {{}, 1}, 0},
      {"chunked", {{"chunked"}}, 0},
      // Codings compare without case, and their parameters do not count.
      {"upper-case chunked", {{"CHUNKED"}}, 0},
      {"chunked with a parameter", {{" chunked ; x=1 "}}, 0},
      {"no Host", {{}, 0, 0}, 0},
      {"empty", {{" , "}}, 400, "empty Transfer-Encoding"},
      {"gzip last", {{"gzip"}}, 400, "Transfer-Encoding must end with chunked"},
      {"identity after chunked", {{"chunked, identity"}}, 400, "Transfer-Encoding must end with chunked"},
      {"identity in a second field", {{"chunked", "identity"}}, 400, "Transfer-Encoding must end with chunked"},
      {"quoted chunked", {{"\"chunked\""}}, 400, "Transfer-Encoding must end with chunked"},
      {"chunked in two fields", {{"chunked", "chunked"}}, 400, "chunked applied more than once"},
      {"chunked beside a length", {{"chunked"}, 1}, 400, "Transfer-Encoding together with Content-Length"},
      {"gzip beneath chunked", {{"gzip, chunked"}}, 501, "Transfer-Encoding gzip"},
      {"unknown beneath chunked", {{"br, chunked"}}, 501, "Transfer-Encoding br"},
      {"two Hosts", {{}, 0, 2}, 400, "several Host headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = judge(c.head);
    if (c.status == 0) {
      EXPECT_FALSE(got.has_value()) << got->reason;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->reason, c.reason);
  }
}

TEST(RequestFraming, ParserFailuresMapToTheirAnswers) {
  struct Case {
    std::string name;
    boost::system::error_code ec;
    bool target_read;
    unsigned status;  // 0: nothing is owed
  };
  const std::vector<Case> cases = {
      {"limit inside the request line", http::error::header_limit, false, 414},
      {"limit in the header section", http::error::header_limit, true, 431},
      {"buffer full inside the request line", http::error::buffer_overflow, false, 414},
      {"bad chunk", http::error::bad_chunk, true, 400},
      {"two lengths", http::error::multiple_content_length, true, 400},
      {"client closed between requests", http::error::end_of_stream, false, 0},
      {"client closed mid-message", http::error::partial_message, true, 0},
      {"socket reset", boost::asio::error::connection_reset, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = refusal_for_parse_error(c.ec, c.target_read);
    if (c.status == 0) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.status);
  }
}

}  // namespace
}  // namespace korvan::core
