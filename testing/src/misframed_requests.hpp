#pragma once
// Requests whose end two readers could place differently (the way one
// request is smuggled inside another), and a blocking client that sends one
// and reports everything the server answered until it closed. Every HTTP
// server of the program (the proxy and the API) must answer each with one
// error and close the connection; the same table runs against each.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::testing {

struct MisframedRequest {
  std::string name;
  std::string raw;  // the whole request, often with a second one hidden behind it
  unsigned status;  // the one answer expected
};

// The cases, as POSTs (or GETs) to `path` with Host `host`. Behind several
// of them hides a GET of `hidden_path`, which must never be answered.
std::vector<MisframedRequest> misframed_requests(std::string_view path, std::string_view host,
                                                 std::string_view hidden_path);

// What a server sent back for one raw request, read until it closed the
// connection (or `limit` passed).
struct RawAnswers {
  std::vector<unsigned> statuses;  // of each complete answer, in order
  std::string text;                // every byte received
  bool closed = false;             // the server closed within the limit
  std::string error;               // a connect or send failure
};
RawAnswers send_raw(std::string_view ip, std::uint16_t port, std::string_view raw,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace korvan::testing
