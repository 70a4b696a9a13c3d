#include "spec/src/errors.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>

namespace korvan::spec {
namespace {

class SpecCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvan.spec"; }
  std::string message(int c) const override {
    switch (static_cast<Errc>(c)) {
      case Errc::YamlError: return "YAML parse error";
      case Errc::Validation: return "Validation error";
      case Errc::Io: return "IO error";
    }
    return "spec error";
  }
};

// Shortest text that reads back to the same double, never with an exponent.
std::string shortest_float(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

struct KindText {
  std::string operator()(const kind::InvalidVersion& k) const { return "invalid version (found: " + k.found + ")"; }
  std::string operator()(const kind::EmptyDeploymentName&) const { return "deployment name is empty"; }
  std::string operator()(const kind::EmptyServiceName&) const { return "service name is empty"; }
  std::string operator()(const kind::EmptyImageName&) const { return "image name is empty"; }
  std::string operator()(const kind::InvalidPort& k) const {
    return "port " + std::to_string(k.port) + " is out of valid range (1-65535)";
  }
  std::string operator()(const kind::InvalidCpu& k) const {
    return "CPU limit " + shortest_float(k.cpu) + " is invalid (must be > 0)";
  }
  std::string operator()(const kind::InvalidMemoryFormat& k) const { return "memory format '" + k.value + "' is invalid"; }
  std::string operator()(const kind::InvalidDuration& k) const { return "duration format '" + k.value + "' is invalid"; }
  std::string operator()(const kind::DuplicateEndpoint& k) const { return "duplicate endpoint '" + k.name + "'"; }
  std::string operator()(const kind::UnknownInitAction& k) const { return "unknown init action '" + k.action + "'"; }
  std::string operator()(const kind::UnknownDependency& k) const {
    return "dependency references unknown service '" + k.service + "'";
  }
  std::string operator()(const kind::CircularDependency& k) const {
    return "circular dependency detected: '" + k.service + "' depends on '" + k.depends_on + "'";
  }
  std::string operator()(const kind::InvalidScaleRange& k) const {
    return "invalid scale range: min " + std::to_string(k.min) + " > max " + std::to_string(k.max);
  }
  std::string operator()(const kind::EmptyScaleTargets&) const { return "scale targets are empty in adaptive mode"; }
  std::string operator()(const kind::InvalidEnvVar& k) const {
    return "invalid environment variable '" + k.key + "': " + k.reason;
  }
  std::string operator()(const kind::InvalidCronSchedule& k) const {
    return "invalid cron schedule '" + k.schedule + "': " + k.reason;
  }
  std::string operator()(const kind::ScheduleOnlyForCron&) const { return "schedule field is only valid for rtype: cron"; }
  std::string operator()(const kind::CronRequiresSchedule&) const { return "rtype: cron requires a schedule field"; }
  std::string operator()(const kind::Generic& k) const { return k.message; }
  std::string operator()(const kind::InsufficientNodes& k) const {
    return "insufficient nodes: need " + std::to_string(k.required) + " but only " +
           std::to_string(k.available) + " available - " + k.message;
  }
  std::string operator()(const kind::InvalidTunnelProtocol& k) const {
    return "invalid tunnel protocol '" + k.protocol + "' (must be tcp or udp)";
  }
  std::string operator()(const kind::InvalidTunnelPort& k) const {
    return "invalid tunnel " + k.field + " port: " + std::to_string(k.port) + " (must be 0 or 1-65535)";
  }
  std::string operator()(const kind::InvalidTunnelTtl& k) const {
    return "invalid tunnel max_ttl '" + k.value + "': " + k.reason;
  }
};

struct KindDebug {
  std::string operator()(const kind::InvalidVersion& k) const { return "InvalidVersion { found: " + quoted(k.found) + " }"; }
  std::string operator()(const kind::EmptyDeploymentName&) const { return "EmptyDeploymentName"; }
  std::string operator()(const kind::EmptyServiceName&) const { return "EmptyServiceName"; }
  std::string operator()(const kind::EmptyImageName&) const { return "EmptyImageName"; }
  std::string operator()(const kind::InvalidPort& k) const { return "InvalidPort { port: " + std::to_string(k.port) + " }"; }
  std::string operator()(const kind::InvalidCpu& k) const {
    std::string f = shortest_float(k.cpu);
    if (f.find('.') == std::string::npos) f += ".0";
    return "InvalidCpu { cpu: " + f + " }";
  }
  std::string operator()(const kind::InvalidMemoryFormat& k) const { return "InvalidMemoryFormat { value: " + quoted(k.value) + " }"; }
  std::string operator()(const kind::InvalidDuration& k) const { return "InvalidDuration { value: " + quoted(k.value) + " }"; }
  std::string operator()(const kind::DuplicateEndpoint& k) const { return "DuplicateEndpoint { name: " + quoted(k.name) + " }"; }
  std::string operator()(const kind::UnknownInitAction& k) const { return "UnknownInitAction { action: " + quoted(k.action) + " }"; }
  std::string operator()(const kind::UnknownDependency& k) const { return "UnknownDependency { service: " + quoted(k.service) + " }"; }
  std::string operator()(const kind::CircularDependency& k) const {
    return "CircularDependency { service: " + quoted(k.service) + ", depends_on: " + quoted(k.depends_on) + " }";
  }
  std::string operator()(const kind::InvalidScaleRange& k) const {
    return "InvalidScaleRange { min: " + std::to_string(k.min) + ", max: " + std::to_string(k.max) + " }";
  }
  std::string operator()(const kind::EmptyScaleTargets&) const { return "EmptyScaleTargets"; }
  std::string operator()(const kind::InvalidEnvVar& k) const {
    return "InvalidEnvVar { key: " + quoted(k.key) + ", reason: " + quoted(k.reason) + " }";
  }
  std::string operator()(const kind::InvalidCronSchedule& k) const {
    return "InvalidCronSchedule { schedule: " + quoted(k.schedule) + ", reason: " + quoted(k.reason) + " }";
  }
  std::string operator()(const kind::ScheduleOnlyForCron&) const { return "ScheduleOnlyForCron"; }
  std::string operator()(const kind::CronRequiresSchedule&) const { return "CronRequiresSchedule"; }
  std::string operator()(const kind::Generic& k) const { return "Generic { message: " + quoted(k.message) + " }"; }
  std::string operator()(const kind::InsufficientNodes& k) const {
    return "InsufficientNodes { required: " + std::to_string(k.required) + ", available: " +
           std::to_string(k.available) + ", message: " + quoted(k.message) + " }";
  }
  std::string operator()(const kind::InvalidTunnelProtocol& k) const {
    return "InvalidTunnelProtocol { protocol: " + quoted(k.protocol) + " }";
  }
  std::string operator()(const kind::InvalidTunnelPort& k) const {
    return "InvalidTunnelPort { port: " + std::to_string(k.port) + ", field: " + quoted(k.field) + " }";
  }
  std::string operator()(const kind::InvalidTunnelTtl& k) const {
    return "InvalidTunnelTtl { value: " + quoted(k.value) + ", reason: " + quoted(k.reason) + " }";
  }
};

std::string io_text(std::error_code ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

}  // namespace

const std::error_category& spec_category() {
  static const SpecCategory category;
  return category;
}

std::string to_string(const ValidationErrorKind& k) { return std::visit(KindText{}, k); }
std::string debug_string(const ValidationErrorKind& k) { return std::visit(KindDebug{}, k); }

std::string ValidationError::to_string() const { return spec::to_string(kind) + " at " + path; }

std::string ValidationError::debug_string() const {
  return "ValidationError { kind: " + spec::debug_string(kind) + ", path: " + quoted(path) + " }";
}

SpecError SpecError::io(std::error_code source, std::string path) {
  return SpecError(Io{std::move(path), source, io_text(source)});
}

const ValidationError* SpecError::validation_error() const {
  if (auto* v = std::get_if<Validation>(&v_)) return &v->error;
  return nullptr;
}

std::string SpecError::to_string() const {
  if (auto* y = std::get_if<YamlError>(&v_)) return "YAML parse error: " + y->message;
  if (auto* v = std::get_if<Validation>(&v_)) return "Validation error: " + v->error.to_string();
  const auto& io = std::get<Io>(v_);
  return "IO error reading " + io.path + ": " + io.source_text;
}

std::string SpecError::debug_string() const {
  if (auto* y = std::get_if<YamlError>(&v_)) return "YamlError(" + quoted(y->message) + ")";
  if (auto* v = std::get_if<Validation>(&v_)) return "Validation(" + v->error.debug_string() + ")";
  const auto& io = std::get<Io>(v_);
  return "Io { path: " + quoted(io.path) + ", source: " + quoted(io.source_text) + " }";
}

core::Error SpecError::to_error() const {
  std::string inner;
  std::error_code inner_code;
  if (auto* y = std::get_if<YamlError>(&v_)) {
    inner = y->message;
  } else if (auto* v = std::get_if<Validation>(&v_)) {
    inner = v->error.to_string();
  } else {
    const auto& io = std::get<Io>(v_);
    inner = io.source_text;
    inner_code = io.source;
  }
  return core::Error::make(std::move(inner), inner_code)
      .with_context(to_string(), make_error_code(code()));
}

}  // namespace korvan::spec
