#include "observability/otlp/testing/collector.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "testing/src/support.hpp"

namespace korvan::obs::otlp::testing {

namespace {

namespace pb_collector = opentelemetry::proto::collector::trace::v1;
namespace pb_common = opentelemetry::proto::common::v1;

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

std::string text_of(const pb_common::AnyValue& v) {
  switch (v.value_case()) {
    case pb_common::AnyValue::kStringValue: return v.string_value();
    case pb_common::AnyValue::kBoolValue: return v.bool_value() ? "true" : "false";
    case pb_common::AnyValue::kIntValue: return std::to_string(v.int_value());
    case pb_common::AnyValue::kDoubleValue: return std::to_string(v.double_value());
    default: return "<other>";
  }
}

template <class Fields>
std::map<std::string, std::string> attributes_of(const Fields& fields) {
  std::map<std::string, std::string> out;
  for (const auto& kv : fields) out[kv.key()] = text_of(kv.value());
  return out;
}

}  // namespace

struct TestCollector::Impl final : pb_collector::TraceService::Service {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ReceivedSpan> spans;
  std::size_t calls = 0;
  std::size_t held = 0;
  bool holding = false;
  bool ending = false;
  bool tls = false;
  int port = 0;
  std::unique_ptr<grpc::Server> server;

  grpc::Status Export(grpc::ServerContext*, const pb_collector::ExportTraceServiceRequest* request,
                      pb_collector::ExportTraceServiceResponse*) override {
    std::unique_lock lock(mu);
    ++calls;
    for (const auto& rs : request->resource_spans()) {
      auto resource = attributes_of(rs.resource().attributes());
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) {
          ReceivedSpan r;
          r.trace_id = hex(s.trace_id());
          r.span_id = hex(s.span_id());
          r.parent_span_id = hex(s.parent_span_id());
          r.flags = s.flags();
          r.name = s.name();
          r.kind = s.kind();
          r.start_unix_nano = s.start_time_unix_nano();
          r.end_unix_nano = s.end_time_unix_nano();
          r.attributes = attributes_of(s.attributes());
          r.resource = resource;
          r.scope_name = ss.scope().name();
          r.scope_version = ss.scope().version();
          r.status_code = s.status().code();
          r.status_message = s.status().message();
          for (const auto& e : s.events()) r.events.push_back(e.name());
          spans.push_back(std::move(r));
        }
      }
    }
    cv.notify_all();
    if (holding) {
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return !holding || ending; });
      --held;
    }
    return grpc::Status::OK;
  }
};

TestCollector::TestCollector(CollectorOptions options) : impl_(std::make_unique<Impl>()) {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (options.tls_cert && options.tls_key) {
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({korvan::testing::read_file(*options.tls_key),
                                      korvan::testing::read_file(*options.tls_cert)});
    credentials = grpc::SslServerCredentials(ssl);
    impl_->tls = true;
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", credentials, &impl_->port);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0)
    ADD_FAILURE() << "the test collector could not start on 127.0.0.1";
}

TestCollector::~TestCollector() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->ending = true;
  }
  impl_->cv.notify_all();
  if (impl_->server) {
    // Calls still open are cancelled at once rather than awaited.
    impl_->server->Shutdown(std::chrono::system_clock::now());
    impl_->server->Wait();
  }
}

int TestCollector::port() const { return impl_->port; }

std::string TestCollector::endpoint() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void TestCollector::hold() {
  std::lock_guard lock(impl_->mu);
  impl_->holding = true;
}

void TestCollector::release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->holding = false;
  }
  impl_->cv.notify_all();
}

std::vector<ReceivedSpan> TestCollector::spans() const {
  std::lock_guard lock(impl_->mu);
  return impl_->spans;
}

std::size_t TestCollector::export_calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

bool TestCollector::wait_for_spans(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->spans.size() >= n; });
}

bool TestCollector::wait_for_held_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->held >= n; });
}

}  // namespace korvan::obs::otlp::testing
