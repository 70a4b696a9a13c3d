#pragma once
// An S3-compatible server that checks SigV4 signatures (the npm package
// s3rver, installed by scripts/install-test-peers into testing/s3rver, with
// the signature check of testing/s3rver/serve.js) on 127.0.0.1 with a free
// port, started and stopped by pid.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/src/support.hpp"
#include "testing/src/test_process.hpp"

namespace korvan::testing {

class S3Fixture {
 public:
  // The server's one account (its own fixed test credentials).
  static constexpr const char* kAccessKeyId = "S3RVER";
  static constexpr const char* kSecretAccessKey = "S3RVER";

  // True when node and the installed server package are present.
  static bool available();
  // Starts the server with `buckets` created; throws std::runtime_error with
  // the server's log when it does not come up.
  static std::unique_ptr<S3Fixture> start(const std::vector<std::string>& buckets);
  ~S3Fixture();

  // "http://127.0.0.1:<port>"
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Where the server keeps objects ("<bucket>/<key>._S3rver_object" files).
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  S3Fixture() = default;
  TempDir dir_;
  std::filesystem::path data_dir_;
  int port_ = 0;
  std::unique_ptr<TestProcess> process_;
};

}  // namespace korvan::testing
