#pragma once
// The one error of the init actions. Its message is its display text and it
// has no cause; callers report it by that text. The fixed texts:
//   TcpFailed      "TCP connection to {host}:{port} failed: {reason}"
//   HttpFailed     "HTTP request to {url} failed: {reason}"
//   CommandFailed  "Command '{command}' failed with exit code {code}"
//   Timeout        "Timeout exceeded: {timeout}" (short duration form: 30s, 1.5s, 0ns)
//   UnknownAction  "Unknown init action: {name}"
//   InvalidParams  "Invalid parameters for action '{action}': {reason}"
//   S3Failed       "S3 operation failed for {bucket}/{key}: {reason}"
// A command's captured output is kept in the value and shown only by its
// debug form, never in the message.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "core/src/duration.hpp"
#include "core/src/error.hpp"

namespace korvan::init_actions {

enum class Errc {
  TcpFailed = 1,
  HttpFailed,
  CommandFailed,
  Timeout,
  UnknownAction,
  InvalidParams,
  S3Failed,
};

const std::error_category& init_actions_category();
std::error_code make_error_code(Errc e);

}  // namespace korvan::init_actions

template <>
struct std::is_error_code_enum<korvan::init_actions::Errc> : std::true_type {};

namespace korvan::init_actions {

class InitActionError {
 public:
  static InitActionError tcp_failed(std::string host, std::uint16_t port, std::string reason);
  static InitActionError http_failed(std::string url, std::string reason);
  static InitActionError command_failed(std::string command, std::int32_t code, std::string out, std::string err);
  static InitActionError timeout(core::Duration timeout);
  static InitActionError unknown_action(std::string name);
  static InitActionError invalid_params(std::string action, std::string reason);
  static InitActionError s3_failed(std::string bucket, std::string key, std::string reason);

  Errc kind() const { return kind_; }
  // The display text.
  std::string message() const;
  // The variant's name and its fields by name, texts quoted:
  // CommandFailed { command: "false", code: 1, stdout: "", stderr: "" }.
  std::string debug() const;
  // A leaf core::Error carrying the message and the variant's code.
  core::Error to_error() const;

  // Fields; which ones are set depends on kind().
  std::string host, url, command, action, bucket, key, reason;
  std::string name;  // UnknownAction
  std::uint16_t port = 0;
  std::int32_t code = 0;
  std::string stdout_text, stderr_text;
  core::Duration timeout_value;

 private:
  explicit InitActionError(Errc kind) : kind_(kind) {}
  Errc kind_;
};

// What an action's run gives: nothing on success, else its error.
using ActionStatus = std::optional<InitActionError>;

}  // namespace korvan::init_actions
