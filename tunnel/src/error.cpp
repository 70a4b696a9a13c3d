#include "tunnel/src/error.hpp"

namespace korvan::tunnel {

namespace {

class TunnelCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvan.tunnel"; }
  std::string message(int ev) const override {
    switch (static_cast<TunnelErrc>(ev)) {
      case TunnelErrc::Protocol: return "protocol error";
      case TunnelErrc::Auth: return "authentication error";
      case TunnelErrc::Connection: return "connection error";
      case TunnelErrc::Registry: return "registry error";
      case TunnelErrc::Config: return "configuration error";
      case TunnelErrc::Timeout: return "operation timed out";
      case TunnelErrc::Shutdown: return "service is shutting down";
    }
    return "unknown tunnel error";
  }
};

}  // namespace

const std::error_category& tunnel_category() {
  static const TunnelCategory category;
  return category;
}

core::Error protocol_error(std::string message) {
  return core::Error::make("Protocol error: " + message, TunnelErrc::Protocol);
}

core::Error auth_error(std::string reason) {
  return core::Error::make("Authentication error: " + reason, TunnelErrc::Auth);
}

core::Error connection_error(std::string source) {
  std::string display = "Connection error: " + source;
  return core::Error::make(std::move(source)).with_context(std::move(display), TunnelErrc::Connection);
}

core::Error registry_error(std::string message) {
  return core::Error::make("Registry error: " + message, TunnelErrc::Registry);
}

core::Error config_error(std::string message) {
  return core::Error::make("Configuration error: " + message, TunnelErrc::Config);
}

core::Error timeout_error() { return core::Error::make("Operation timed out", TunnelErrc::Timeout); }

core::Error timeout_error(std::string what) {
  return core::Error::make("Operation timed out: " + what, TunnelErrc::Timeout);
}

core::Error shutdown_error() {
  return core::Error::make("Service is shutting down", TunnelErrc::Shutdown);
}

TunnelErrc tunnel_errc(const core::Error& err) {
  std::error_code code = err.code();
  if (code.category() != tunnel_category()) return TunnelErrc{};
  return static_cast<TunnelErrc>(code.value());
}

}  // namespace korvan::tunnel
