#include "observability/src/error.hpp"

namespace korvan::obs {

namespace {

std::string_view prefix(Errc e) {
  switch (e) {
    case Errc::LoggingInit: return "Failed to initialize logging: ";
    case Errc::TracingInit: return "Failed to initialize tracing: ";
    case Errc::MetricsInit: return "Failed to initialize metrics: ";
    case Errc::Config: return "Configuration error: ";
    case Errc::Io: return "IO error: ";
  }
  return "";
}

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "korvan.observability"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::LoggingInit: return "LoggingInit";
      case Errc::TracingInit: return "TracingInit";
      case Errc::MetricsInit: return "MetricsInit";
      case Errc::Config: return "Config";
      case Errc::Io: return "Io";
    }
    return "unknown";
  }
};

}  // namespace

const std::error_category& observability_category() {
  static const Category category;
  return category;
}

core::Error observability_error(Errc kind, std::string detail) {
  return core::Error::make(std::string(prefix(kind)) + detail, kind);
}

core::Error observability_io_error(core::Error io) {
  std::string text = std::string(prefix(Errc::Io)) + io.message();
  return std::move(io).with_context(std::move(text), Errc::Io);
}

}  // namespace korvan::obs
