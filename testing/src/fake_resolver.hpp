#pragma once
// A stand-in for the host's resolver that a test controls: it answers every
// question over UDP the way it is told to (SERVFAIL, or A records for any
// name, as a forging or stale resolver would) and keeps what it was asked.
// It sends its answers whole, whatever size the asker advertised, as a
// careless resolver may.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/src/error.hpp"
#include "core/src/process.hpp"

namespace korvan::testing {

class FakeResolver {
 public:
  struct Question {
    std::string name;             // lower case, with its final dot ("www.example.")
    std::uint16_t type = 0;
    std::uint16_t edns_size = 0;  // the UDP size advertised; 0: no OPT record
  };

  // Listens on UDP `ip`:`port` (0: a port the kernel picks) in the calling
  // thread's network namespace; answers SERVFAIL until told otherwise.
  static core::Result<std::unique_ptr<FakeResolver>> start(const std::string& ip, std::uint16_t port = 0);
  ~FakeResolver();
  FakeResolver(const FakeResolver&) = delete;
  FakeResolver& operator=(const FakeResolver&) = delete;

  std::uint16_t port() const { return port_; }
  // Every question answered SERVFAIL.
  void serve_failure();
  // Every A (or ANY) question answered with `count` records, `first` and the
  // addresses after it; other types with no records.
  void serve_forged(const std::string& first, unsigned count = 1);
  // What was asked so far, in order.
  std::vector<Question> questions() const;

 private:
  FakeResolver() = default;
  void serve();

  core::UniqueFd fd_;
  core::UniqueFd wake_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint32_t> forged_{0};  // first address, host order; 0: SERVFAIL
  std::atomic<unsigned> count_{0};
  mutable std::mutex mu_;
  std::vector<Question> asked_;
  std::thread thread_;
};

}  // namespace korvan::testing
