#include "init-actions/src/error.hpp"

#include "core/src/json_text.hpp"

namespace korvan::init_actions {

namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "init_actions"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::TcpFailed: return "TCP connection failed";
      case Errc::HttpFailed: return "HTTP request failed";
      case Errc::CommandFailed: return "command failed";
      case Errc::Timeout: return "timeout exceeded";
      case Errc::UnknownAction: return "unknown init action";
      case Errc::InvalidParams: return "invalid parameters";
      case Errc::S3Failed: return "S3 operation failed";
    }
    return "init action error";
  }
};

std::string quoted(const std::string& s) {
  std::string out;
  core::append_json_string(out, s);
  return out;
}

}  // namespace

const std::error_category& init_actions_category() {
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), init_actions_category()}; }

InitActionError InitActionError::tcp_failed(std::string host, std::uint16_t port, std::string reason) {
  InitActionError e(Errc::TcpFailed);
  e.host = std::move(host);
  e.port = port;
  e.reason = std::move(reason);
  return e;
}

InitActionError InitActionError::http_failed(std::string url, std::string reason) {
  InitActionError e(Errc::HttpFailed);
  e.url = std::move(url);
  e.reason = std::move(reason);
  return e;
}

InitActionError InitActionError::command_failed(std::string command, std::int32_t code, std::string out,
                                                std::string err) {
  InitActionError e(Errc::CommandFailed);
  e.command = std::move(command);
  e.code = code;
  e.stdout_text = std::move(out);
  e.stderr_text = std::move(err);
  return e;
}

InitActionError InitActionError::timeout(core::Duration timeout) {
  InitActionError e(Errc::Timeout);
  e.timeout_value = timeout;
  return e;
}

InitActionError InitActionError::unknown_action(std::string name) {
  InitActionError e(Errc::UnknownAction);
  e.name = std::move(name);
  return e;
}

InitActionError InitActionError::invalid_params(std::string action, std::string reason) {
  InitActionError e(Errc::InvalidParams);
  e.action = std::move(action);
  e.reason = std::move(reason);
  return e;
}

InitActionError InitActionError::s3_failed(std::string bucket, std::string key, std::string reason) {
  InitActionError e(Errc::S3Failed);
  e.bucket = std::move(bucket);
  e.key = std::move(key);
  e.reason = std::move(reason);
  return e;
}

std::string InitActionError::message() const {
  switch (kind_) {
    case Errc::TcpFailed:
      return "TCP connection to " + host + ":" + std::to_string(port) + " failed: " + reason;
    case Errc::HttpFailed: return "HTTP request to " + url + " failed: " + reason;
    case Errc::CommandFailed:
      return "Command '" + command + "' failed with exit code " + std::to_string(code);
    case Errc::Timeout: return "Timeout exceeded: " + core::debug_duration(timeout_value);
    case Errc::UnknownAction: return "Unknown init action: " + name;
    case Errc::InvalidParams: return "Invalid parameters for action '" + action + "': " + reason;
    case Errc::S3Failed: return "S3 operation failed for " + bucket + "/" + key + ": " + reason;
  }
  return {};
}

std::string InitActionError::debug() const {
  switch (kind_) {
    case Errc::TcpFailed:
      return "TcpFailed { host: " + quoted(host) + ", port: " + std::to_string(port) + ", reason: " + quoted(reason) +
             " }";
    case Errc::HttpFailed: return "HttpFailed { url: " + quoted(url) + ", reason: " + quoted(reason) + " }";
    case Errc::CommandFailed:
      return "CommandFailed { command: " + quoted(command) + ", code: " + std::to_string(code) +
             ", stdout: " + quoted(stdout_text) + ", stderr: " + quoted(stderr_text) + " }";
    case Errc::Timeout: return "Timeout { timeout: " + core::debug_duration(timeout_value) + " }";
    case Errc::UnknownAction: return "UnknownAction(" + quoted(name) + ")";
    case Errc::InvalidParams:
      return "InvalidParams { action: " + quoted(action) + ", reason: " + quoted(reason) + " }";
    case Errc::S3Failed:
      return "S3Failed { bucket: " + quoted(bucket) + ", key: " + quoted(key) + ", reason: " + quoted(reason) + " }";
  }
  return {};
}

core::Error InitActionError::to_error() const { return core::Error::make(message(), make_error_code(kind_)); }

}  // namespace korvan::init_actions
