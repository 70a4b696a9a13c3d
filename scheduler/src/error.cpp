#include "scheduler/src/error.hpp"

#include <array>

#include "core/src/json_text.hpp"

namespace korvan::scheduler {

namespace {

struct Variant {
  const char* name;    // the debug form's name
  const char* prefix;  // the display text before the carried value
};

constexpr std::array<Variant, 11> kVariants{{
    {"MetricsCollection", "Metrics collection failed: "},
    {"Autoscaling", "Autoscaling error: "},
    {"Raft", "Raft consensus error: "},
    {"ServiceNotFound", "Service not found: "},
    {"InvalidConfig", "Invalid configuration: "},
    {"CooldownActive", "Cooldown period active for service: "},
    {"ScaleBoundsExceeded", "Scale bounds exceeded: "},
    {"Storage", "Storage error: "},
    {"Network", "Network error: "},
    {"Io", "IO error: "},
    {"AgentCommunication", "Agent communication error: "},
}};

const Variant& variant(Errc e) { return kVariants.at(static_cast<std::size_t>(e) - 1); }

class SchedulerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "scheduler"; }
  std::string message(int ev) const override {
    if (ev < 1 || ev > static_cast<int>(kVariants.size())) return "unknown scheduler error";
    return variant(static_cast<Errc>(ev)).name;
  }
};

core::Error make(Errc e, std::string_view carried) {
  return core::Error::make(variant(e).prefix + std::string(carried), make_error_code(e));
}

}  // namespace

const std::error_category& scheduler_category() {
  static const SchedulerCategory category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), scheduler_category()}; }

namespace scheduler_error {
core::Error metrics_collection(std::string_view m) { return make(Errc::MetricsCollection, m); }
core::Error autoscaling(std::string_view m) { return make(Errc::Autoscaling, m); }
core::Error raft(std::string_view m) { return make(Errc::Raft, m); }
core::Error service_not_found(std::string_view s) { return make(Errc::ServiceNotFound, s); }
core::Error invalid_config(std::string_view m) { return make(Errc::InvalidConfig, m); }
core::Error cooldown_active(std::string_view s) { return make(Errc::CooldownActive, s); }
core::Error scale_bounds_exceeded(std::string_view m) { return make(Errc::ScaleBoundsExceeded, m); }
core::Error storage(std::string_view m) { return make(Errc::Storage, m); }
core::Error network(std::string_view m) { return make(Errc::Network, m); }
core::Error io(std::error_code ec) {
  const std::string text = ec.message();
  return core::Error::make(text, ec).with_context(variant(Errc::Io).prefix + text, make_error_code(Errc::Io));
}
core::Error agent_communication(std::string_view m) { return make(Errc::AgentCommunication, m); }
}  // namespace scheduler_error

std::string debug_form(const core::Error& err, bool pretty) {
  const auto code = err.code();
  if (code.category() != scheduler_category() || code.value() < 1 ||
      code.value() > static_cast<int>(kVariants.size()))
    return err.message();
  const Variant& v = variant(static_cast<Errc>(code.value()));
  std::string carried = err.message();
  const std::string_view prefix = v.prefix;
  if (carried.starts_with(prefix)) carried.erase(0, prefix.size());
  std::string value;
  if (static_cast<Errc>(code.value()) == Errc::Io) {
    // The I/O error itself, not a text: shown as the operating system's kind.
    const auto ec = err.frames().size() > 1 ? err.frames()[1].code : std::error_code{};
    value = "Os { code: " + std::to_string(ec.value()) + ", message: ";
    core::append_json_string(value, carried);
    value += " }";
  } else {
    core::append_json_string(value, carried);
  }
  if (pretty) return std::string(v.name) + "(\n    " + value + ",\n)";
  return std::string(v.name) + "(" + value + ")";
}

}  // namespace korvan::scheduler
