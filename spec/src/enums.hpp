#pragma once
// The closed value sets of the deployment spec. Each enumeration has its spec
// spelling (lower case, "_" between words; the value as written in YAML and
// JSON) and its variant name (CamelCase; the debug form the deployment plan and
// log fields print). Declaration order is the order refusals list the names.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace korvan::spec {

enum class ResourceType { Service, Job, Cron };
enum class NodeMode { Shared, Dedicated, Exclusive };
enum class ServiceType { Standard, WasmHttp, Job };
enum class PullPolicy { Always, IfNotPresent, Never };
enum class Protocol { Http, Https, Tcp, Udp, Websocket };
enum class ExposeType { Public, Internal };
enum class JoinMode { Open, Token, Closed };
enum class JoinScope { Service, Global };
enum class DependencyCondition { Started, Healthy, Ready };
enum class TimeoutAction { Fail, Warn, Continue };
enum class FailureAction { Fail, Warn, Continue };
enum class InitFailureAction { Fail, Restart, Backoff };
enum class PanicAction { Restart, Shutdown, Isolate };
enum class TunnelProtocol { Tcp, Udp };
enum class StorageTier { Local, Cached, Network };

// EnumInfo<E>::type_name, ::spellings and ::variants, indexed by the value.
template <class E>
struct EnumInfo;

#define KORVAN_SPEC_ENUM_INFO(E, N, SPELL, VARS)                       \
  template <>                                                          \
  struct EnumInfo<E> {                                                 \
    static constexpr std::string_view type_name = #E;                  \
    static constexpr std::array<std::string_view, N> spellings = SPELL; \
    static constexpr std::array<std::string_view, N> variants = VARS;  \
  };
#define KORVAN_LIST(...) {__VA_ARGS__}

KORVAN_SPEC_ENUM_INFO(ResourceType, 3, KORVAN_LIST({"service", "job", "cron"}),
                      KORVAN_LIST({"Service", "Job", "Cron"}))
KORVAN_SPEC_ENUM_INFO(NodeMode, 3, KORVAN_LIST({"shared", "dedicated", "exclusive"}),
                      KORVAN_LIST({"Shared", "Dedicated", "Exclusive"}))
KORVAN_SPEC_ENUM_INFO(ServiceType, 3, KORVAN_LIST({"standard", "wasmhttp", "job"}),
                      KORVAN_LIST({"Standard", "WasmHttp", "Job"}))
KORVAN_SPEC_ENUM_INFO(PullPolicy, 3, KORVAN_LIST({"always", "if_not_present", "never"}),
                      KORVAN_LIST({"Always", "IfNotPresent", "Never"}))
KORVAN_SPEC_ENUM_INFO(Protocol, 5, KORVAN_LIST({"http", "https", "tcp", "udp", "websocket"}),
                      KORVAN_LIST({"Http", "Https", "Tcp", "Udp", "Websocket"}))
KORVAN_SPEC_ENUM_INFO(ExposeType, 2, KORVAN_LIST({"public", "internal"}),
                      KORVAN_LIST({"Public", "Internal"}))
KORVAN_SPEC_ENUM_INFO(JoinMode, 3, KORVAN_LIST({"open", "token", "closed"}),
                      KORVAN_LIST({"Open", "Token", "Closed"}))
KORVAN_SPEC_ENUM_INFO(JoinScope, 2, KORVAN_LIST({"service", "global"}),
                      KORVAN_LIST({"Service", "Global"}))
KORVAN_SPEC_ENUM_INFO(DependencyCondition, 3, KORVAN_LIST({"started", "healthy", "ready"}),
                      KORVAN_LIST({"Started", "Healthy", "Ready"}))
KORVAN_SPEC_ENUM_INFO(TimeoutAction, 3, KORVAN_LIST({"fail", "warn", "continue"}),
                      KORVAN_LIST({"Fail", "Warn", "Continue"}))
KORVAN_SPEC_ENUM_INFO(FailureAction, 3, KORVAN_LIST({"fail", "warn", "continue"}),
                      KORVAN_LIST({"Fail", "Warn", "Continue"}))
KORVAN_SPEC_ENUM_INFO(InitFailureAction, 3, KORVAN_LIST({"fail", "restart", "backoff"}),
                      KORVAN_LIST({"Fail", "Restart", "Backoff"}))
KORVAN_SPEC_ENUM_INFO(PanicAction, 3, KORVAN_LIST({"restart", "shutdown", "isolate"}),
                      KORVAN_LIST({"Restart", "Shutdown", "Isolate"}))
KORVAN_SPEC_ENUM_INFO(TunnelProtocol, 2, KORVAN_LIST({"tcp", "udp"}),
                      KORVAN_LIST({"Tcp", "Udp"}))
KORVAN_SPEC_ENUM_INFO(StorageTier, 3, KORVAN_LIST({"local", "cached", "network"}),
                      KORVAN_LIST({"Local", "Cached", "Network"}))

#undef KORVAN_LIST
#undef KORVAN_SPEC_ENUM_INFO

// The spec spelling: to_string(PullPolicy::IfNotPresent) == "if_not_present".
template <class E>
constexpr std::string_view to_string(E value) {
  return EnumInfo<E>::spellings[static_cast<std::size_t>(value)];
}

// The variant name: variant_name(PullPolicy::IfNotPresent) == "IfNotPresent".
template <class E>
constexpr std::string_view variant_name(E value) {
  return EnumInfo<E>::variants[static_cast<std::size_t>(value)];
}

// The value spelled exactly `text` (case-sensitive), or nothing.
template <class E>
constexpr std::optional<E> parse_enum(std::string_view text) {
  const auto& names = EnumInfo<E>::spellings;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace korvan::spec
