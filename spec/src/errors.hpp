#pragma once
// The failures of reading a deployment spec.
//
// SpecError is one of: YamlError (the strict reader refused the text; carries
// its message with path, line and column), Validation (one ValidationError),
// Io (a file could not be read). to_error() turns it into the project's error
// chain: the SpecError text first, then what it wraps, each frame tagged with
// spec::Errc so callers can test `err.has(spec::Errc::Validation)`.

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

#include "core/src/error.hpp"

namespace korvan::spec {

enum class Errc { YamlError = 1, Validation, Io };
const std::error_category& spec_category();
inline std::error_code make_error_code(Errc e) { return {static_cast<int>(e), spec_category()}; }

// The breaches a ValidationError can name, in declaration order.
namespace kind {
struct InvalidVersion { std::string found; bool operator==(const InvalidVersion&) const = default; };
struct EmptyDeploymentName { bool operator==(const EmptyDeploymentName&) const = default; };
struct EmptyServiceName { bool operator==(const EmptyServiceName&) const = default; };
struct EmptyImageName { bool operator==(const EmptyImageName&) const = default; };
struct InvalidPort { std::uint32_t port = 0; bool operator==(const InvalidPort&) const = default; };
struct InvalidCpu { double cpu = 0; bool operator==(const InvalidCpu&) const = default; };
struct InvalidMemoryFormat { std::string value; bool operator==(const InvalidMemoryFormat&) const = default; };
struct InvalidDuration { std::string value; bool operator==(const InvalidDuration&) const = default; };
struct DuplicateEndpoint { std::string name; bool operator==(const DuplicateEndpoint&) const = default; };
struct UnknownInitAction { std::string action; bool operator==(const UnknownInitAction&) const = default; };
struct UnknownDependency { std::string service; bool operator==(const UnknownDependency&) const = default; };
struct CircularDependency {
  std::string service;
  std::string depends_on;
  bool operator==(const CircularDependency&) const = default;
};
struct InvalidScaleRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const InvalidScaleRange&) const = default;
};
struct EmptyScaleTargets { bool operator==(const EmptyScaleTargets&) const = default; };
struct InvalidEnvVar {
  std::string key;
  std::string reason;
  bool operator==(const InvalidEnvVar&) const = default;
};
struct InvalidCronSchedule {
  std::string schedule;
  std::string reason;
  bool operator==(const InvalidCronSchedule&) const = default;
};
struct ScheduleOnlyForCron { bool operator==(const ScheduleOnlyForCron&) const = default; };
struct CronRequiresSchedule { bool operator==(const CronRequiresSchedule&) const = default; };
struct Generic { std::string message; bool operator==(const Generic&) const = default; };
struct InsufficientNodes {
  std::uint64_t required = 0;
  std::uint64_t available = 0;
  std::string message;
  bool operator==(const InsufficientNodes&) const = default;
};
struct InvalidTunnelProtocol { std::string protocol; bool operator==(const InvalidTunnelProtocol&) const = default; };
struct InvalidTunnelPort {
  std::uint16_t port = 0;
  std::string field;
  bool operator==(const InvalidTunnelPort&) const = default;
};
struct InvalidTunnelTtl {
  std::string value;
  std::string reason;
  bool operator==(const InvalidTunnelTtl&) const = default;
};
}  // namespace kind

using ValidationErrorKind =
    std::variant<kind::InvalidVersion, kind::EmptyDeploymentName, kind::EmptyServiceName,
                 kind::EmptyImageName, kind::InvalidPort, kind::InvalidCpu,
                 kind::InvalidMemoryFormat, kind::InvalidDuration, kind::DuplicateEndpoint,
                 kind::UnknownInitAction, kind::UnknownDependency, kind::CircularDependency,
                 kind::InvalidScaleRange, kind::EmptyScaleTargets, kind::InvalidEnvVar,
                 kind::InvalidCronSchedule, kind::ScheduleOnlyForCron, kind::CronRequiresSchedule,
                 kind::Generic, kind::InsufficientNodes, kind::InvalidTunnelProtocol,
                 kind::InvalidTunnelPort, kind::InvalidTunnelTtl>;

// The kind's sentence with its fields filled in, e.g.
// "dependency references unknown service 'db'".
std::string to_string(const ValidationErrorKind& kind);
// Structural form naming the variant and its fields, for diagnostics only.
std::string debug_string(const ValidationErrorKind& kind);

struct ValidationError {
  ValidationErrorKind kind;
  std::string path;  // dotted location such as services.web.depends; may be empty

  // "<kind text> at <path>"; an empty path leaves the text ending in " at ".
  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const ValidationError&) const = default;
};

class SpecError {
 public:
  struct YamlError {
    std::string message;  // the reader's text, with location, line and column
    bool operator==(const YamlError&) const = default;
  };
  struct Validation {
    ValidationError error;
    bool operator==(const Validation&) const = default;
  };
  struct Io {
    std::string path;         // "<unknown>" when converted from a bare I/O error
    std::error_code source;
    std::string source_text;  // the I/O error's text, e.g. "No such file or directory (os error 2)"
    bool operator==(const Io&) const = default;
  };
  using Variant = std::variant<YamlError, Validation, Io>;

  SpecError(Variant v) : v_(std::move(v)) {}
  static SpecError yaml(std::string message) { return SpecError(YamlError{std::move(message)}); }
  static SpecError validation(ValidationError e) { return SpecError(Validation{std::move(e)}); }
  // An I/O error without a path, as the command line's file read produces it.
  static SpecError io(std::error_code source, std::string path = "<unknown>");

  Errc code() const { return static_cast<Errc>(v_.index() + 1); }
  const Variant& value() const { return v_; }
  const ValidationError* validation_error() const;

  // "YAML parse error: ...", "Validation error: ...", "IO error reading <path>: ...".
  std::string to_string() const;
  std::string debug_string() const;
  // The chain: this text, then the wrapped error's text (the ValidationError's
  // text ends the chain; the reader's and the I/O error's follow as causes).
  core::Error to_error() const;

  bool operator==(const SpecError&) const = default;

 private:
  Variant v_;
};

}  // namespace korvan::spec

namespace std {
template <>
struct is_error_code_enum<korvan::spec::Errc> : true_type {};
}  // namespace std
