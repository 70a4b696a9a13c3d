#include "testing/src/s3_fixture.hpp"

#include <chrono>
#include <stdexcept>

namespace korvan::testing {

namespace fs = std::filesystem;

namespace {
fs::path server_dir() { return source_dir() / "testing" / "s3rver"; }
}  // namespace

bool S3Fixture::available() {
  return have_program("node") &&
         fs::exists(server_dir() / "node_modules" / "s3rver" / "package.json");
}

std::unique_ptr<S3Fixture> S3Fixture::start(const std::vector<std::string>& buckets) {
  std::unique_ptr<S3Fixture> f(new S3Fixture());
  f->data_dir_ = f->dir_.path() / "data";
  fs::create_directories(f->data_dir_);
  // A test running beside this one may take the free port before the
  // server binds it: the server then ends, and is started on another.
  for (int attempt = 0;; ++attempt) {
    f->port_ = free_port();
    std::vector<std::string> argv = {"node", (server_dir() / "serve.js").string(), std::to_string(f->port_),
                                     f->data_dir_.string()};
    argv.insert(argv.end(), buckets.begin(), buckets.end());
    f->process_ = TestProcess::start(argv, {}, f->dir_.path() / "s3rver.log");
    TestProcess* proc = f->process_.get();
    bool up = wait_until([&] { return !proc->running() || proc->log().find("ready ") != std::string::npos; },
                         std::chrono::seconds(30));
    if (up && proc->running()) break;
    const std::string log = proc->log();
    if (attempt < 4 && log.find("EADDRINUSE") != std::string::npos) continue;
    throw std::runtime_error("s3rver did not start: " + log);
  }
  return f;
}

S3Fixture::~S3Fixture() {
  if (process_) process_->stop();
}

}  // namespace korvan::testing
