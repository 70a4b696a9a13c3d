#pragma once
// An OTLP trace collector for tests: a gRPC server of the trace service (from
// the same .proto files the exporter uses) on 127.0.0.1, port chosen by the
// system. It records every span it receives, decoded into plain values, and
// can hold its answers back to stand for a collector that never answers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvan::obs::otlp::testing {

struct ReceivedSpan {
  std::string trace_id;        // lower-case hex
  std::string span_id;         // lower-case hex
  std::string parent_span_id;  // lower-case hex; empty for a root span
  std::uint32_t flags = 0;
  std::string name;
  int kind = 0;  // the wire value: 1 internal .. 5 consumer
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  // Values as text: strings as they are, numbers and booleans as printed.
  std::map<std::string, std::string> attributes;
  std::map<std::string, std::string> resource;
  std::string scope_name;
  std::string scope_version;
  int status_code = 0;  // the wire value: 0 unset, 1 ok, 2 error
  std::string status_message;
  std::vector<std::string> events;  // names, in order
};

struct CollectorOptions {
  // Serve TLS with this certificate and key (PEM files); plain text when unset.
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
};

class TestCollector {
 public:
  // Starts serving; ends the test with a fatal failure when it cannot.
  explicit TestCollector(CollectorOptions options = {});
  // Releases held calls and stops the server.
  ~TestCollector();
  TestCollector(const TestCollector&) = delete;
  TestCollector& operator=(const TestCollector&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" (or https:// when serving TLS).
  std::string endpoint() const;

  // While holding, export calls are recorded on arrival and then wait, without
  // answering, until `release` or the collector's end.
  void hold();
  void release();

  std::vector<ReceivedSpan> spans() const;
  std::size_t export_calls() const;
  // Waits until at least `n` spans have arrived; false when `timeout` passed.
  bool wait_for_spans(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` export calls are being held.
  bool wait_for_held_calls(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvan::obs::otlp::testing
