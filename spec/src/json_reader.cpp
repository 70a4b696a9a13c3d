#include "spec/src/json_reader.hpp"

#include <span>

namespace korvan::spec {

namespace {

using core::json_default;
using core::json_list;
using core::json_map;
using core::json_optional;
using core::json_optional_field;
using core::json_required;
using core::JsonError;
using core::JsonRecord;
using core::JsonResult;
using core::JsonSource;
using core::JsonTaggedUnion;
using core::JsonUnknownKeys;
using core::JsonValue;

// The declarations below mirror the YAML reading key for key: the key order is
// the written order (and so the positional order), and each key's absence rule
// follows the model's defaults. A key with a default may be left off the end
// of a positional array; an optional key without one (an endpoint's `path`)
// must be present there, possibly as null.

template <class E>
const core::JsonEnum<E>& enum_decl() {
  static const core::JsonEnum<E> decl{std::span<const std::string_view>(EnumInfo<E>::spellings)};
  return decl;
}
template <class E>
auto enum_reader() {
  return enum_decl<E>().reader();
}

JsonResult<Duration> read_duration(JsonSource& s) {
  auto text = KORVAN_TRY(s.read_string("a string"));
  auto d = core::parse_duration(text);
  if (!d) return s.place(JsonError("invalid duration: " + d.error().message()));
  return *d;
}
const auto read_optional_duration = json_optional(read_duration);

const auto read_optional_secret = [](JsonSource& s) -> JsonResult<std::optional<core::Secret>> {
  auto text = KORVAN_TRY(core::json_read<std::optional<std::string>>(s));
  if (!text) return std::optional<core::Secret>();
  return std::optional<core::Secret>(core::Secret(std::move(*text)));
};

const auto read_optional_float = json_optional([](JsonSource& s) { return s.read_f64(); });

GenericValue to_generic(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return GenericValue();
    case JsonValue::Kind::Bool: return GenericValue(v.as_bool());
    case JsonValue::Kind::Unsigned: return GenericValue(v.as_unsigned());
    case JsonValue::Kind::Signed: return GenericValue(static_cast<std::int64_t>(v.as_signed()));
    case JsonValue::Kind::Float: return GenericValue(v.as_float());
    case JsonValue::Kind::String: return GenericValue(v.as_string());
    case JsonValue::Kind::Array: {
      GenericValue::List list;
      for (const auto& e : v.as_array()) list.push_back(to_generic(e));
      return GenericValue(std::move(list));
    }
    case JsonValue::Kind::Object: {
      GenericValue::Map map;
      // A repeated name keeps the later value.
      for (const auto& [k, e] : v.as_object()) map.insert_or_assign(k, to_generic(e));
      return GenericValue(std::move(map));
    }
  }
  return GenericValue();
}

// ---- Image, resources, command, network -----------------------------------

const JsonRecord<ImageSpec> kImage{
    "struct ImageSpec",
    {json_required("name", &ImageSpec::name),
     json_default("pull_policy", &ImageSpec::pull_policy, PullPolicy::IfNotPresent, enum_reader<PullPolicy>())}};

const JsonRecord<GpuSpec> kGpu{"struct GpuSpec",
                               {json_default("count", &GpuSpec::count, 1u),
                                json_default("vendor", &GpuSpec::vendor, std::string("nvidia"))}};

const JsonRecord<ResourcesSpec> kResources{
    "struct ResourcesSpec",
    {json_default("cpu", &ResourcesSpec::cpu, std::optional<double>(), read_optional_float),
     json_default("memory", &ResourcesSpec::memory, std::optional<std::string>()),
     json_default("gpu", &ResourcesSpec::gpu, std::optional<GpuSpec>(), json_optional(kGpu.reader()))}};

const JsonRecord<CommandSpec> kCommand{
    "struct CommandSpec",
    {json_default("entrypoint", &CommandSpec::entrypoint, std::optional<std::vector<std::string>>()),
     json_default("args", &CommandSpec::args, std::optional<std::vector<std::string>>()),
     json_default("workdir", &CommandSpec::workdir, std::optional<std::string>())}};

const JsonRecord<OverlaySettings> kOverlaySettings{
    "struct OverlaySettings",
    {json_default("enabled", &OverlaySettings::enabled, true),
     json_default("encrypted", &OverlaySettings::encrypted, true),
     json_default("isolated", &OverlaySettings::isolated, false)}};

// Inside a given `overlays` block an overlay left out is switched off.
const JsonRecord<OverlayConfig> kOverlayConfig{
    "struct OverlayConfig",
    {json_default("service", &OverlayConfig::service, OverlaySettings{false, false, false}, kOverlaySettings.reader()),
     json_default("global", &OverlayConfig::global, OverlaySettings{false, false, false},
                  kOverlaySettings.reader())}};

const JsonRecord<JoinPolicy> kJoinPolicy{
    "struct JoinPolicy",
    {json_default("mode", &JoinPolicy::mode, JoinMode::Token, enum_reader<JoinMode>()),
     json_default("scope", &JoinPolicy::scope, JoinScope::Service, enum_reader<JoinScope>())}};

const JsonRecord<NetworkSpec> kNetwork{
    "struct NetworkSpec",
    {json_default("overlays", &NetworkSpec::overlays, NetworkSpec{}.overlays, kOverlayConfig.reader()),
     json_default("join", &NetworkSpec::join, JoinPolicy{}, kJoinPolicy.reader())}};

// ---- Endpoints ---------------------------------------------------------------

const JsonRecord<StreamHealthCheck::UdpProbe> kUdpProbe{
    "struct variant StreamHealthCheck::UdpProbe",
    {json_required("request", &StreamHealthCheck::UdpProbe::request),
     json_default("expect", &StreamHealthCheck::UdpProbe::expect, std::optional<std::string>())},
    JsonUnknownKeys::Skip};

const JsonTaggedUnion<StreamHealthCheck> kStreamHealthCheck{
    "StreamHealthCheck",
    "type",
    {JsonTaggedUnion<StreamHealthCheck>::unit("tcp_connect",
                                              [] { return StreamHealthCheck{StreamHealthCheck::TcpConnect{}}; }),
     JsonTaggedUnion<StreamHealthCheck>::body("udp_probe", kUdpProbe, [](StreamHealthCheck::UdpProbe p) {
       return StreamHealthCheck{std::move(p)};
     })}};

const JsonRecord<StreamEndpointConfig> kStream{
    "struct StreamEndpointConfig",
    {json_default("tls", &StreamEndpointConfig::tls, false),
     json_default("proxy_protocol", &StreamEndpointConfig::proxy_protocol, false),
     json_default("session_timeout", &StreamEndpointConfig::session_timeout, std::optional<std::string>()),
     json_default("health_check", &StreamEndpointConfig::health_check, std::optional<StreamHealthCheck>(),
                  json_optional(kStreamHealthCheck.reader()))}};

const JsonRecord<TunnelAccessConfig> kTunnelAccess{
    "struct TunnelAccessConfig",
    {json_default("enabled", &TunnelAccessConfig::enabled, false),
     json_default("max_ttl", &TunnelAccessConfig::max_ttl, std::optional<std::string>()),
     json_default("audit", &TunnelAccessConfig::audit, false)}};

const JsonRecord<EndpointTunnelConfig> kEndpointTunnel{
    "struct EndpointTunnelConfig",
    {json_default("enabled", &EndpointTunnelConfig::enabled, false),
     json_default("from", &EndpointTunnelConfig::from, std::optional<std::string>()),
     json_default("to", &EndpointTunnelConfig::to, std::optional<std::string>()),
     json_default("remote_port", &EndpointTunnelConfig::remote_port, 0),
     json_default("expose", &EndpointTunnelConfig::expose, std::optional<ExposeType>(),
                  json_optional(enum_reader<ExposeType>())),
     json_default("access", &EndpointTunnelConfig::access, std::optional<TunnelAccessConfig>(),
                  json_optional(kTunnelAccess.reader()))}};

const JsonRecord<EndpointSpec> kEndpoint{
    "struct EndpointSpec",
    {json_required("name", &EndpointSpec::name), json_required("protocol", &EndpointSpec::protocol, enum_reader<Protocol>()),
     json_required("port", &EndpointSpec::port), json_optional_field("path", &EndpointSpec::path),
     json_default("expose", &EndpointSpec::expose, ExposeType::Internal, enum_reader<ExposeType>()),
     json_default("stream", &EndpointSpec::stream, std::optional<StreamEndpointConfig>(), json_optional(kStream.reader())),
     json_default("tunnel", &EndpointSpec::tunnel, std::optional<EndpointTunnelConfig>(),
                  json_optional(kEndpointTunnel.reader()))}};

// ---- Scaling -------------------------------------------------------------------

const JsonRecord<ScaleTargets> kScaleTargets{
    "struct ScaleTargets",
    {json_default("cpu", &ScaleTargets::cpu, std::optional<std::uint8_t>()),
     json_default("memory", &ScaleTargets::memory, std::optional<std::uint8_t>()),
     json_default("rps", &ScaleTargets::rps, std::optional<std::uint32_t>())}};

const JsonRecord<ScaleSpec::Adaptive> kAdaptive{
    "struct variant ScaleSpec::Adaptive",
    {json_required("min", &ScaleSpec::Adaptive::min), json_required("max", &ScaleSpec::Adaptive::max),
     json_default("cooldown", &ScaleSpec::Adaptive::cooldown, std::optional<Duration>(), read_optional_duration),
     json_default("targets", &ScaleSpec::Adaptive::targets, ScaleTargets{}, kScaleTargets.reader())}};

const JsonRecord<ScaleSpec::Fixed> kFixed{"struct variant ScaleSpec::Fixed",
                                          {json_required("replicas", &ScaleSpec::Fixed::replicas)}};

const JsonTaggedUnion<ScaleSpec> kScale{
    "ScaleSpec",
    "mode",
    {JsonTaggedUnion<ScaleSpec>::body("adaptive", kAdaptive, [](ScaleSpec::Adaptive a) { return ScaleSpec{a}; }),
     JsonTaggedUnion<ScaleSpec>::body("fixed", kFixed, [](ScaleSpec::Fixed f) { return ScaleSpec{f}; }),
     JsonTaggedUnion<ScaleSpec>::unit("manual", [] { return ScaleSpec{ScaleSpec::Manual{}}; })}};

// ---- Dependencies, health, init, errors, devices -----------------------------------

const JsonRecord<DependsSpec> kDepends{
    "struct DependsSpec",
    {json_required("service", &DependsSpec::service),
     json_default("condition", &DependsSpec::condition, DependencyCondition::Healthy,
                  enum_reader<DependencyCondition>()),
     // Left out: 300 s; null: no limit.
     json_default("timeout", &DependsSpec::timeout, std::optional<Duration>(Duration::from_secs(300)),
                  read_optional_duration),
     json_default("on_timeout", &DependsSpec::on_timeout, TimeoutAction::Fail, enum_reader<TimeoutAction>())}};

const JsonRecord<HealthCheck::Tcp> kTcpCheck{"struct variant HealthCheck::Tcp",
                                             {json_required("port", &HealthCheck::Tcp::port)},
                                             JsonUnknownKeys::Skip};
const JsonRecord<HealthCheck::Http> kHttpCheck{
    "struct variant HealthCheck::Http",
    {json_required("url", &HealthCheck::Http::url), json_default("expect_status", &HealthCheck::Http::expect_status, 200)},
    JsonUnknownKeys::Skip};
const JsonRecord<HealthCheck::Command> kCommandCheck{"struct variant HealthCheck::Command",
                                                     {json_required("command", &HealthCheck::Command::command)},
                                                     JsonUnknownKeys::Skip};

const JsonTaggedUnion<HealthCheck> kHealthCheck{
    "HealthCheck",
    "type",
    {JsonTaggedUnion<HealthCheck>::body("tcp", kTcpCheck, [](HealthCheck::Tcp t) { return HealthCheck{t}; }),
     JsonTaggedUnion<HealthCheck>::body("http", kHttpCheck, [](HealthCheck::Http h) { return HealthCheck{h}; }),
     JsonTaggedUnion<HealthCheck>::body("command", kCommandCheck,
                                        [](HealthCheck::Command c) { return HealthCheck{c}; })}};

const JsonRecord<HealthSpec> kHealth{
    "struct HealthSpec",
    {json_default("start_grace", &HealthSpec::start_grace, std::optional<Duration>(), read_optional_duration),
     json_default("interval", &HealthSpec::interval, std::optional<Duration>(), read_optional_duration),
     json_default("timeout", &HealthSpec::timeout, std::optional<Duration>(), read_optional_duration),
     json_default("retries", &HealthSpec::retries, 3u),
     json_required("check", &HealthSpec::check, kHealthCheck.reader())}};

// Read only when the service has the key.
JsonResult<HealthSpec> read_declared_health(JsonSource& s) {
  auto health = KORVAN_TRY(kHealth.reader()(s));
  health.declared = true;
  return health;
}

const JsonRecord<InitStep> kInitStep{
    "struct InitStep",
    {json_required("id", &InitStep::id), json_required("uses", &InitStep::uses),
     json_default("with", &InitStep::with, std::map<std::string, GenericValue>(), read_generic_value_map_json),
     json_default("retry", &InitStep::retry, std::optional<std::uint32_t>()),
     json_default("timeout", &InitStep::timeout, std::optional<Duration>(), read_optional_duration),
     json_default("on_failure", &InitStep::on_failure, FailureAction::Fail, enum_reader<FailureAction>())}};

const JsonRecord<InitSpec> kInit{
    "struct InitSpec", {json_default("steps", &InitSpec::steps, std::vector<InitStep>(), json_list(kInitStep.reader()))}};

const JsonRecord<InitFailurePolicy> kInitFailure{
    "struct InitFailurePolicy",
    {json_default("action", &InitFailurePolicy::action, InitFailureAction::Fail, enum_reader<InitFailureAction>())}};
const JsonRecord<PanicPolicy> kPanic{
    "struct PanicPolicy",
    {json_default("action", &PanicPolicy::action, PanicAction::Restart, enum_reader<PanicAction>())}};
const JsonRecord<ErrorsSpec> kErrors{
    "struct ErrorsSpec",
    {json_default("on_init_failure", &ErrorsSpec::on_init_failure, InitFailurePolicy{}, kInitFailure.reader()),
     json_default("on_panic", &ErrorsSpec::on_panic, PanicPolicy{}, kPanic.reader())}};

const JsonRecord<DeviceSpec> kDevice{"struct DeviceSpec",
                                     {json_required("path", &DeviceSpec::path), json_default("read", &DeviceSpec::read, true),
                                      json_default("write", &DeviceSpec::write, true),
                                      json_default("mknod", &DeviceSpec::mknod, false)}};

// ---- Storage ----------------------------------------------------------------------

const JsonRecord<StorageSpec::Bind> kBind{
    "struct variant StorageSpec::Bind",
    {json_required("source", &StorageSpec::Bind::source), json_required("target", &StorageSpec::Bind::target),
     json_default("readonly", &StorageSpec::Bind::readonly, false)}};
const JsonRecord<StorageSpec::Named> kNamed{
    "struct variant StorageSpec::Named",
    {json_required("name", &StorageSpec::Named::name), json_required("target", &StorageSpec::Named::target),
     json_default("readonly", &StorageSpec::Named::readonly, false),
     json_default("tier", &StorageSpec::Named::tier, StorageTier::Local, enum_reader<StorageTier>())}};
const JsonRecord<StorageSpec::Anonymous> kAnonymous{
    "struct variant StorageSpec::Anonymous",
    {json_required("target", &StorageSpec::Anonymous::target),
     json_default("tier", &StorageSpec::Anonymous::tier, StorageTier::Local, enum_reader<StorageTier>())}};
const JsonRecord<StorageSpec::Tmpfs> kTmpfs{
    "struct variant StorageSpec::Tmpfs",
    {json_required("target", &StorageSpec::Tmpfs::target),
     json_default("size", &StorageSpec::Tmpfs::size, std::optional<std::string>()),
     json_default("mode", &StorageSpec::Tmpfs::mode, std::optional<std::uint32_t>())}};
const JsonRecord<StorageSpec::S3> kS3{
    "struct variant StorageSpec::S3",
    {json_required("bucket", &StorageSpec::S3::bucket),
     json_default("prefix", &StorageSpec::S3::prefix, std::optional<std::string>()),
     json_required("target", &StorageSpec::S3::target), json_default("readonly", &StorageSpec::S3::readonly, false),
     json_default("endpoint", &StorageSpec::S3::endpoint, std::optional<std::string>()),
     json_default("credentials", &StorageSpec::S3::credentials, std::optional<core::Secret>(), read_optional_secret)}};

const JsonTaggedUnion<StorageSpec> kStorage{
    "StorageSpec",
    "type",
    {JsonTaggedUnion<StorageSpec>::body("bind", kBind, [](StorageSpec::Bind b) { return StorageSpec{std::move(b)}; }),
     JsonTaggedUnion<StorageSpec>::body("named", kNamed, [](StorageSpec::Named n) { return StorageSpec{std::move(n)}; }),
     JsonTaggedUnion<StorageSpec>::body("anonymous", kAnonymous,
                                        [](StorageSpec::Anonymous a) { return StorageSpec{std::move(a)}; }),
     JsonTaggedUnion<StorageSpec>::body("tmpfs", kTmpfs, [](StorageSpec::Tmpfs t) { return StorageSpec{std::move(t)}; }),
     JsonTaggedUnion<StorageSpec>::body("s3", kS3, [](StorageSpec::S3 s) { return StorageSpec{std::move(s)}; })}};

// ---- Selector, WebAssembly HTTP ----------------------------------------------------------

const JsonRecord<NodeSelector> kNodeSelector{
    "struct NodeSelector",
    {json_default("labels", &NodeSelector::labels, std::unordered_map<std::string, std::string>()),
     json_default("prefer_labels", &NodeSelector::prefer_labels, std::unordered_map<std::string, std::string>())}};

const JsonRecord<WasmHttpConfig> kWasmHttp{
    "struct WasmHttpConfig",
    {json_default("min_instances", &WasmHttpConfig::min_instances, 0u),
     json_default("max_instances", &WasmHttpConfig::max_instances, 10u),
     json_default("idle_timeout", &WasmHttpConfig::idle_timeout, Duration::from_secs(300), read_duration),
     json_default("request_timeout", &WasmHttpConfig::request_timeout, Duration::from_secs(30), read_duration)}};

// ---- Service, tunnels, API, document ----------------------------------------------------------

const JsonRecord<ServiceSpec> kService{
    "struct ServiceSpec",
    {
        json_default("rtype", &ServiceSpec::rtype, ResourceType::Service, enum_reader<ResourceType>()),
        json_default("schedule", &ServiceSpec::schedule, std::optional<std::string>()),
        json_required("image", &ServiceSpec::image, kImage.reader()),
        json_default("resources", &ServiceSpec::resources, ResourcesSpec{}, kResources.reader()),
        json_default("env", &ServiceSpec::env, std::unordered_map<std::string, std::string>()),
        json_default("command", &ServiceSpec::command, CommandSpec{}, kCommand.reader()),
        json_default("network", &ServiceSpec::network, NetworkSpec{}, kNetwork.reader()),
        json_default("endpoints", &ServiceSpec::endpoints, std::vector<EndpointSpec>(), json_list(kEndpoint.reader())),
        // A service without `scale` scales adaptively with a 30 s cooldown; an
        // explicit adaptive block without `cooldown` has none.
        json_default("scale", &ServiceSpec::scale, ServiceSpec{}.scale, kScale.reader()),
        json_default("depends", &ServiceSpec::depends, std::vector<DependsSpec>(), json_list(kDepends.reader())),
        json_default("health", &ServiceSpec::health, HealthSpec{}, read_declared_health),
        json_default("init", &ServiceSpec::init, InitSpec{}, kInit.reader()),
        json_default("errors", &ServiceSpec::errors, ErrorsSpec{}, kErrors.reader()),
        json_default("devices", &ServiceSpec::devices, std::vector<DeviceSpec>(), json_list(kDevice.reader())),
        json_default("storage", &ServiceSpec::storage, std::vector<StorageSpec>(), json_list(kStorage.reader())),
        json_default("capabilities", &ServiceSpec::capabilities, std::vector<std::string>()),
        json_default("privileged", &ServiceSpec::privileged, false),
        json_default("node_mode", &ServiceSpec::node_mode, NodeMode::Shared, enum_reader<NodeMode>()),
        json_default("node_selector", &ServiceSpec::node_selector, std::optional<NodeSelector>(),
                     json_optional(kNodeSelector.reader())),
        json_default("service_type", &ServiceSpec::service_type, ServiceType::Standard, enum_reader<ServiceType>()),
        json_default("wasm_http", &ServiceSpec::wasm_http, std::optional<WasmHttpConfig>(),
                     json_optional(kWasmHttp.reader())),
    }};

const JsonRecord<TunnelDefinition> kTunnel{
    "struct TunnelDefinition",
    {json_required("from", &TunnelDefinition::from), json_required("to", &TunnelDefinition::to),
     json_required("local_port", &TunnelDefinition::local_port),
     json_required("remote_port", &TunnelDefinition::remote_port),
     json_default("protocol", &TunnelDefinition::protocol, TunnelProtocol::Tcp, enum_reader<TunnelProtocol>()),
     json_default("expose", &TunnelDefinition::expose, ExposeType::Internal, enum_reader<ExposeType>())}};

// The API section ignores keys it does not know, so newer leaders can add some.
const JsonRecord<ApiSpec> kApi{"struct ApiSpec",
                               {json_default("enabled", &ApiSpec::enabled, true),
                                json_default("bind", &ApiSpec::bind, std::string("0.0.0.0:3669")),
                                json_default("jwt_secret", &ApiSpec::jwt_secret, std::optional<core::Secret>(),
                                             read_optional_secret),
                                json_default("swagger", &ApiSpec::swagger, true)},
                               JsonUnknownKeys::Skip};

const JsonRecord<DeploymentSpec> kDeployment{
    "struct DeploymentSpec",
    {json_required("version", &DeploymentSpec::version), json_required("deployment", &DeploymentSpec::deployment),
     json_default("services", &DeploymentSpec::services, std::unordered_map<std::string, ServiceSpec>(),
                  read_service_map_json),
     json_default("tunnels", &DeploymentSpec::tunnels, std::unordered_map<std::string, TunnelDefinition>(),
                  read_tunnel_map_json),
     json_default("api", &DeploymentSpec::api, ApiSpec{}, read_api_spec_json)}};

}  // namespace

core::JsonResult<DeploymentSpec> read_deployment_spec_json(std::string_view text) {
  return core::json_read_text(text, kDeployment.reader());
}

core::JsonResult<std::unordered_map<std::string, ServiceSpec>> read_service_map_json(core::JsonSource& source) {
  return json_map<std::unordered_map<std::string, ServiceSpec>>(kService.reader())(source);
}

core::JsonResult<ServiceSpec> read_service_spec_json(core::JsonSource& source) { return kService.read(source); }

core::JsonResult<std::unordered_map<std::string, TunnelDefinition>> read_tunnel_map_json(core::JsonSource& source) {
  return json_map<std::unordered_map<std::string, TunnelDefinition>>(kTunnel.reader())(source);
}

core::JsonResult<TunnelDefinition> read_tunnel_definition_json(core::JsonSource& source) {
  return kTunnel.read(source);
}

core::JsonResult<ApiSpec> read_api_spec_json(core::JsonSource& source) { return kApi.read(source); }

core::JsonResult<std::map<std::string, GenericValue>> read_generic_value_map_json(core::JsonSource& source) {
  return json_map<std::map<std::string, GenericValue>>([](core::JsonSource& s) -> core::JsonResult<GenericValue> {
    return to_generic(KORVAN_TRY(s.read_value()));
  })(source);
}

}  // namespace korvan::spec
