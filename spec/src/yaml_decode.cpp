#include "spec/src/yaml_decode.hpp"

#include <limits>
#include <map>
#include <optional>
#include <span>
#include <type_traits>

#include "core/src/yaml_reader.hpp"

namespace korvan::spec {

using core::yaml::field;
using core::yaml::field_with;
using core::yaml::FieldDecl;
using core::yaml::Loc;
using core::yaml::Mark;
using core::yaml::Node;
using core::yaml::Reader;
using core::yaml::RecordDecl;
using core::yaml::ScalarType;
using core::yaml::TypedScalar;
using core::yaml::describe;
using core::yaml::duplicate_field;
using core::yaml::invalid_length;
using core::yaml::invalid_type;
using core::yaml::invalid_value;
using core::yaml::missing_field;
using core::yaml::read_record;
using core::yaml::type_scalar;
using core::yaml::unknown_field;
using core::yaml::unknown_variant;
using core::yaml::read_value;

// Every record and union of the spec has a read_value overload in this
// namespace, found by argument-dependent lookup from the generic readers.
bool read_value(Reader&, const Node&, const Loc&, DeploymentSpec&);
bool read_value(Reader&, const Node&, const Loc&, ServiceSpec&);
bool read_value(Reader&, const Node&, const Loc&, ImageSpec&);
bool read_value(Reader&, const Node&, const Loc&, ResourcesSpec&);
bool read_value(Reader&, const Node&, const Loc&, GpuSpec&);
bool read_value(Reader&, const Node&, const Loc&, CommandSpec&);
bool read_value(Reader&, const Node&, const Loc&, DeviceSpec&);
bool read_value(Reader&, const Node&, const Loc&, NetworkSpec&);
bool read_value(Reader&, const Node&, const Loc&, OverlayConfig&);
bool read_value(Reader&, const Node&, const Loc&, OverlaySettings&);
bool read_value(Reader&, const Node&, const Loc&, JoinPolicy&);
bool read_value(Reader&, const Node&, const Loc&, EndpointSpec&);
bool read_value(Reader&, const Node&, const Loc&, HealthSpec&);
bool read_value(Reader&, const Node&, const Loc&, HealthCheck&);
bool read_value(Reader&, const Node&, const Loc&, ScaleSpec&);
bool read_value(Reader&, const Node&, const Loc&, DependsSpec&);
bool read_value(Reader&, const Node&, const Loc&, InitSpec&);
bool read_value(Reader&, const Node&, const Loc&, InitStep&);
bool read_value(Reader&, const Node&, const Loc&, ErrorsSpec&);
bool read_value(Reader&, const Node&, const Loc&, InitFailurePolicy&);
bool read_value(Reader&, const Node&, const Loc&, PanicPolicy&);
bool read_value(Reader&, const Node&, const Loc&, StreamEndpointConfig&);
bool read_value(Reader&, const Node&, const Loc&, StreamHealthCheck&);
bool read_value(Reader&, const Node&, const Loc&, EndpointTunnelConfig&);
bool read_value(Reader&, const Node&, const Loc&, TunnelAccessConfig&);
bool read_value(Reader&, const Node&, const Loc&, TunnelDefinition&);
bool read_value(Reader&, const Node&, const Loc&, WasmHttpConfig&);
bool read_value(Reader&, const Node&, const Loc&, NodeSelector&);
bool read_value(Reader&, const Node&, const Loc&, ApiSpec&);
template <class E>
  requires std::is_enum_v<E>
bool read_value(Reader& r, const Node& n, const Loc& at, E& out);

namespace {

// ---- Enumerations ----------------------------------------------------------------

// A scalar naming the value exactly (any quoting), or a local tag naming it
// with empty or null content. Mappings and sequences are refused.
template <class E>
bool read_enum(Reader& r, const Node& n, const Loc& at, E& out) {
  const auto& names = EnumInfo<E>::spellings;
  const std::span<const std::string_view> list(names);
  if (n.has_local_tag()) {
    const std::string_view name = std::string_view(n.tag).substr(1);
    auto v = parse_enum<E>(name);
    if (!v) return r.fail(at, n, unknown_variant(name, list));
    const bool no_content = n.is_plain() && (n.text.empty() || n.text == "~" || n.text == "null" ||
                                             n.text == "Null" || n.text == "NULL");
    if (!no_content) {
      // A unit value carries no content; describe what was given instead.
      Node untagged = n;
      untagged.tag.clear();
      return r.fail(at, n, invalid_type(untagged, "unit variant"));
    }
    out = *v;
    return true;
  }
  if (!n.is_scalar()) return r.fail(at, n, invalid_type(n, "a YAML tag starting with '!'"));
  auto v = parse_enum<E>(n.text);
  if (!v) return r.fail(at, n, unknown_variant(n.text, list));
  out = *v;
  return true;
}

// ---- Durations -----------------------------------------------------------------------

bool parse_duration_at(Reader& r, const Node& n, const Loc& at, std::string_view text, Duration& out) {
  auto d = core::parse_duration(text);
  if (!d) return r.fail(at, n, "invalid duration: " + d.error().message());
  out = *d;
  return true;
}

// Optional duration of a record: a null is absent, any other scalar is its
// text and must parse (an unquoted 30 is refused for lack of a unit).
bool deserialize_duration(Reader& r, const Node& n, const Loc& at, std::optional<Duration>& out) {
  if (n.is_plain_null()) {
    out.reset();
    return true;
  }
  if (!n.is_scalar()) return r.fail(at, n, invalid_type(n, "a string"));
  Duration d;
  if (!parse_duration_at(r, n, at, n.text, d)) return false;
  out = d;
  return true;
}

// A duration that must be given when its key is present: "~" and an empty
// value are the texts "~" and "" and fail to parse.
bool deserialize_required_duration(Reader& r, const Node& n, const Loc& at, Duration& out) {
  if (!n.is_scalar()) return r.fail(at, n, invalid_type(n, "a string"));
  return parse_duration_at(r, n, at, n.text, out);
}

// Optional secret text: a null is absent.
bool read_opt_secret(Reader& r, const Node& n, const Loc& at, std::optional<core::Secret>& out) {
  std::optional<std::string> s;
  if (!read_value(r, n, at, s)) return false;
  if (s) out = core::Secret(std::move(*s)); else out.reset();
  return true;
}

// ---- Free-form parameters -------------------------------------------------------------

bool read_params(Reader& r, const Node& n, const Loc& at, std::map<std::string, GenericValue>& out) {
  out.clear();
  if (n.is_empty_plain()) return true;
  if (!n.is_mapping()) return r.fail(at, n, invalid_type(n, "a map"));
  for (const auto& [k, v] : n.entries) {
    if (!k->is_scalar()) return r.fail(at, *k, invalid_type(*k, "a string"));
    GenericValue value;
    if (!read_value(r, *v, at.key(k->text), value)) return false;
    out.insert_or_assign(k->text, std::move(value));
  }
  return true;
}

// ---- Tagged unions: typed values -------------------------------------------------------

// Where the failures of a union body are reported: the union's own location
// and each offending node's position, or (storage items) one fixed position.
struct Where {
  const Loc& loc;
  const Mark* fixed = nullptr;
  bool fail(Reader& r, const Node& n, std::string message) const {
    return r.fail(loc, fixed ? *fixed : n.mark, std::move(message));
  }
};

// Types every held value before a variant sees it: an integer beyond 64 bits
// and a local tag anywhere inside are refused at this step.
bool check_typed(Reader& r, const Node& n, const Loc& at) {
  if (n.has_local_tag()) return r.fail(at, n, "invalid type: enum, expected any value");
  if (n.is_sequence()) {
    for (const Node* item : n.items)
      if (!check_typed(r, *item, at)) return false;
    return true;
  }
  if (n.is_mapping()) {
    for (const auto& [k, v] : n.entries)
      if (!check_typed(r, *k, at) || !check_typed(r, *v, at)) return false;
    return true;
  }
  TypedScalar t = type_scalar(n);
  if (t.type == ScalarType::BigInt)
    return r.fail(at, n, "invalid type: integer `" + n.text + "` as " + (t.negative ? "i128" : "u128") +
                             ", expected any value");
  return true;
}

bool typed_string(Reader& r, const Node& n, const Where& w, std::string& out) {
  if (!n.is_scalar() || type_scalar(n).type != ScalarType::String)
    return w.fail(r, n, invalid_type(n, "a string"));
  out = n.text;
  return true;
}

bool typed_opt_string(Reader& r, const Node& n, const Where& w, std::optional<std::string>& out) {
  if (n.is_scalar() && type_scalar(n).type == ScalarType::Null) {
    out.reset();
    return true;
  }
  std::string s;
  if (!typed_string(r, n, w, s)) return false;
  out = std::move(s);
  return true;
}

bool typed_opt_secret(Reader& r, const Node& n, const Where& w, std::optional<core::Secret>& out) {
  std::optional<std::string> s;
  if (!typed_opt_string(r, n, w, s)) return false;
  if (s) out = core::Secret(std::move(*s)); else out.reset();
  return true;
}

bool typed_bool(Reader& r, const Node& n, const Where& w, bool& out) {
  TypedScalar t = n.is_scalar() ? type_scalar(n) : TypedScalar{};
  if (!n.is_scalar() || t.type != ScalarType::Bool) return w.fail(r, n, invalid_type(n, "a boolean"));
  out = t.boolean;
  return true;
}

template <class U>
bool typed_unsigned(Reader& r, const Node& n, const Where& w, std::string_view expected, U& out) {
  TypedScalar t = n.is_scalar() ? type_scalar(n) : TypedScalar{};
  if (!n.is_scalar() || t.type != ScalarType::Int) return w.fail(r, n, invalid_type(n, expected));
  if (t.negative) return w.fail(r, n, invalid_value("integer `" + std::to_string(t.i) + "`", expected));
  if (t.u > std::numeric_limits<U>::max())
    return w.fail(r, n, invalid_value("integer `" + std::to_string(t.u) + "`", expected));
  out = static_cast<U>(t.u);
  return true;
}

template <class U>
bool typed_opt_unsigned(Reader& r, const Node& n, const Where& w, std::string_view expected,
                        std::optional<U>& out) {
  if (n.is_scalar() && type_scalar(n).type == ScalarType::Null) {
    out.reset();
    return true;
  }
  U v{};
  if (!typed_unsigned(r, n, w, expected, v)) return false;
  out = v;
  return true;
}

// The cooldown of an adaptive rule: a null is absent, text must parse, any
// other value (an unquoted 30 included) is the wrong type.
bool deserialize_scale_cooldown(Reader& r, const Node& n, const Where& w, std::optional<Duration>& out) {
  TypedScalar t = n.is_scalar() ? type_scalar(n) : TypedScalar{};
  if (n.is_scalar() && t.type == ScalarType::Null) {
    out.reset();
    return true;
  }
  if (!n.is_scalar() || t.type != ScalarType::String) return w.fail(r, n, invalid_type(n, "a string"));
  auto d = core::parse_duration(n.text);
  if (!d) return w.fail(r, n, "invalid duration: " + d.error().message());
  out = *d;
  return true;
}

// A variant body: its fields in declaration order, read from typed values.
template <class T>
struct TypedField {
  std::string_view key;
  bool required = false;
  bool (*read)(Reader&, const Node&, const Where&, T&) = nullptr;
};

enum class UnknownKeys { Refuse, Ignore };

template <class T, std::size_t N>
struct BodyDecl {
  std::string_view short_expect;  // "struct variant HealthCheck::Http with 2 elements"
  std::array<TypedField<T>, N> fields;
  UnknownKeys unknown = UnknownKeys::Refuse;
  std::array<std::string_view, N> keys() const {
    std::array<std::string_view, N> k{};
    for (std::size_t i = 0; i < N; ++i) k[i] = fields[i].key;
    return k;
  }
};

std::string elements(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

using Held = std::pair<const Node*, const Node*>;

template <class T, std::size_t N>
bool read_body_map(Reader& r, std::span<const Held> held, const Node& whole, const Where& w,
                   const BodyDecl<T, N>& decl, T& out) {
  std::array<bool, N> seen{};
  for (const auto& [k, v] : held) {
    std::size_t i = N;
    TypedScalar kt = k->is_scalar() ? type_scalar(*k) : TypedScalar{};
    if (k->is_scalar() && kt.type == ScalarType::String) {
      i = 0;
      while (i < N && decl.fields[i].key != k->text) ++i;
      if (i == N) {
        if (decl.unknown == UnknownKeys::Ignore) continue;
        const auto keys = decl.keys();
        return w.fail(r, *k, unknown_field(k->text, keys));
      }
    } else if (k->is_scalar() && kt.type == ScalarType::Int && !kt.negative) {
      if (kt.u >= N) {
        if (decl.unknown == UnknownKeys::Ignore) continue;
        return w.fail(r, *k, invalid_value("integer `" + std::to_string(kt.u) + "`",
                                           "field index 0 <= i < " + std::to_string(N)));
      }
      i = static_cast<std::size_t>(kt.u);
    } else {
      return w.fail(r, *k, invalid_type(*k, "field identifier"));
    }
    if (seen[i]) return w.fail(r, *k, duplicate_field(decl.fields[i].key));
    seen[i] = true;
    if (!decl.fields[i].read(r, *v, w, out)) return false;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (decl.fields[i].required && !seen[i]) return w.fail(r, whole, missing_field(decl.fields[i].key));
  return true;
}

template <class T, std::size_t N>
std::size_t required_prefix(const BodyDecl<T, N>& decl) {
  std::size_t need = 0;
  for (std::size_t i = 0; i < N; ++i)
    if (decl.fields[i].required) need = i + 1;
  return need;
}

template <class T, std::size_t N>
bool read_body_seq(Reader& r, std::span<const Node* const> items, const Node& whole, const Where& w,
                   const BodyDecl<T, N>& decl, T& out) {
  if (items.size() < required_prefix(decl)) return w.fail(r, whole, invalid_length(items.size(), decl.short_expect));
  if (items.size() > N) return w.fail(r, whole, invalid_length(items.size(), elements(N) + " in sequence"));
  for (std::size_t i = 0; i < items.size(); ++i)
    if (!decl.fields[i].read(r, *items[i], w, out)) return false;
  return true;
}

// The common first steps of a union tagged inside its own mapping: find the
// tag (anywhere among the keys, once), hold back and type everything else.
struct Tagged {
  std::size_t variant = 0;
  bool sequence = false;
  std::vector<Held> held;            // mapping form, document order
  std::vector<const Node*> items;    // sequence form, after the name
};

bool read_variant_name(Reader& r, const Node& v, const Loc& at, std::span<const std::string_view> variants,
                       std::size_t& out) {
  if (!v.is_scalar()) return r.fail(at, v, invalid_type(v, "variant identifier"));
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == v.text) {
      out = i;
      return true;
    }
  return r.fail(at, v, unknown_variant(v.text, variants));
}

bool read_tagged(Reader& r, const Node& n, const Loc& at, std::string_view tag_key, std::string_view expecting,
                 std::span<const std::string_view> variants, Tagged& out) {
  if (n.has_local_tag() || !(n.is_mapping() || n.is_sequence())) return r.fail(at, n, invalid_type(n, expecting));
  if (n.is_sequence()) {
    out.sequence = true;
    if (n.items.empty()) return r.fail(at, n, missing_field(tag_key));
    if (!read_variant_name(r, *n.items[0], at, variants, out.variant)) return false;
    for (std::size_t i = 1; i < n.items.size(); ++i) {
      if (!check_typed(r, *n.items[i], at)) return false;
      out.items.push_back(n.items[i]);
    }
    return true;
  }
  bool have_tag = false;
  for (const auto& [k, v] : n.entries) {
    if (k->is_scalar() && type_scalar(*k).type == ScalarType::String && k->text == tag_key) {
      if (have_tag) return r.fail(at, *k, duplicate_field(tag_key));
      have_tag = true;
      if (!read_variant_name(r, *v, at, variants, out.variant)) return false;
      continue;
    }
    if (!check_typed(r, *k, at) || !check_typed(r, *v, at)) return false;
    out.held.emplace_back(k, v);
  }
  if (!have_tag) return r.fail(at, n, missing_field(tag_key));
  return true;
}

template <class T, std::size_t N>
bool read_body(Reader& r, const Tagged& t, const Node& whole, const Where& w, const BodyDecl<T, N>& decl, T& out) {
  if (t.sequence) return read_body_seq(r, t.items, whole, w, decl, out);
  if (t.held.empty()) {
    // Nothing held back: only the missing required fields can fail.
    for (std::size_t i = 0; i < N; ++i)
      if (decl.fields[i].required) return w.fail(r, whole, missing_field(decl.fields[i].key));
    return true;
  }
  return read_body_map(r, t.held, whole, w, decl, out);
}

// ---- HealthCheck ------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> kHealthVariants = {"tcp", "http", "command"};

const BodyDecl<HealthCheck::Tcp, 1> kTcpBody{
    "struct variant HealthCheck::Tcp with 1 element",
    {{{"port", true, [](Reader& r, const Node& n, const Where& w, HealthCheck::Tcp& o) {
        return typed_unsigned(r, n, w, "u16", o.port);
      }}}},
    UnknownKeys::Ignore};
const BodyDecl<HealthCheck::Http, 2> kHttpBody{
    "struct variant HealthCheck::Http with 2 elements",
    {{{"url", true, [](Reader& r, const Node& n, const Where& w, HealthCheck::Http& o) {
        return typed_string(r, n, w, o.url);
      }},
      {"expect_status", false, [](Reader& r, const Node& n, const Where& w, HealthCheck::Http& o) {
         return typed_unsigned(r, n, w, "u16", o.expect_status);
       }}}},
    UnknownKeys::Ignore};
const BodyDecl<HealthCheck::Command, 1> kCommandBody{
    "struct variant HealthCheck::Command with 1 element",
    {{{"command", true, [](Reader& r, const Node& n, const Where& w, HealthCheck::Command& o) {
        return typed_string(r, n, w, o.command);
      }}}},
    UnknownKeys::Ignore};

// ---- ScaleSpec ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 3> kScaleVariants = {"adaptive", "fixed", "manual"};

bool typed_targets(Reader& r, const Node& n, const Where& w, ScaleTargets& out);

const BodyDecl<ScaleSpec::Adaptive, 4> kAdaptiveBody{
    "struct variant ScaleSpec::Adaptive with 4 elements",
    {{{"min", true, [](Reader& r, const Node& n, const Where& w, ScaleSpec::Adaptive& o) {
        return typed_unsigned(r, n, w, "u32", o.min);
      }},
      {"max", true, [](Reader& r, const Node& n, const Where& w, ScaleSpec::Adaptive& o) {
         return typed_unsigned(r, n, w, "u32", o.max);
       }},
      {"cooldown", false, [](Reader& r, const Node& n, const Where& w, ScaleSpec::Adaptive& o) {
         return deserialize_scale_cooldown(r, n, w, o.cooldown);
       }},
      {"targets", false, [](Reader& r, const Node& n, const Where& w, ScaleSpec::Adaptive& o) {
         return typed_targets(r, n, w, o.targets);
       }}}},
    UnknownKeys::Refuse};
const BodyDecl<ScaleSpec::Fixed, 1> kFixedBody{
    "struct variant ScaleSpec::Fixed with 1 element",
    {{{"replicas", true, [](Reader& r, const Node& n, const Where& w, ScaleSpec::Fixed& o) {
        return typed_unsigned(r, n, w, "u32", o.replicas);
      }}}},
    UnknownKeys::Refuse};
const BodyDecl<ScaleTargets, 3> kTargetsBody{
    "struct ScaleTargets with 3 elements",
    {{{"cpu", false, [](Reader& r, const Node& n, const Where& w, ScaleTargets& o) {
        return typed_opt_unsigned(r, n, w, "u8", o.cpu);
      }},
      {"memory", false, [](Reader& r, const Node& n, const Where& w, ScaleTargets& o) {
         return typed_opt_unsigned(r, n, w, "u8", o.memory);
       }},
      {"rps", false, [](Reader& r, const Node& n, const Where& w, ScaleTargets& o) {
         return typed_opt_unsigned(r, n, w, "u32", o.rps);
       }}}},
    UnknownKeys::Refuse};

bool typed_targets(Reader& r, const Node& n, const Where& w, ScaleTargets& out) {
  out = ScaleTargets{};
  if (n.is_sequence()) return read_body_seq(r, n.items, n, w, kTargetsBody, out);
  if (!n.is_mapping()) return w.fail(r, n, invalid_type(n, "struct ScaleTargets"));
  if (n.entries.empty()) return true;
  return read_body_map(r, n.entries, n, w, kTargetsBody, out);
}

// ---- StreamHealthCheck ------------------------------------------------------------------------

constexpr std::array<std::string_view, 2> kStreamVariants = {"tcp_connect", "udp_probe"};

const BodyDecl<StreamHealthCheck::UdpProbe, 2> kUdpProbeBody{
    "struct variant StreamHealthCheck::UdpProbe with 2 elements",
    {{{"request", true, [](Reader& r, const Node& n, const Where& w, StreamHealthCheck::UdpProbe& o) {
        return typed_string(r, n, w, o.request);
      }},
      {"expect", false, [](Reader& r, const Node& n, const Where& w, StreamHealthCheck::UdpProbe& o) {
         return typed_opt_string(r, n, w, o.expect);
       }}}},
    UnknownKeys::Ignore};

// ---- StorageSpec ---------------------------------------------------------------------------------

constexpr std::array<std::string_view, 5> kStorageVariants = {"bind", "named", "anonymous", "tmpfs", "s3"};
constexpr std::array<std::string_view, 3> kTierNames = {"local", "cached", "network"};

bool typed_tier(Reader& r, const Node& n, const Where& w, StorageTier& out) {
  auto by_name = [&](const Node& name_node) {
    auto v = parse_enum<StorageTier>(name_node.text);
    if (!v) return w.fail(r, name_node, unknown_variant(name_node.text, kTierNames));
    out = *v;
    return true;
  };
  TypedScalar t = n.is_scalar() ? type_scalar(n) : TypedScalar{};
  if (n.is_scalar() && t.type == ScalarType::String) return by_name(n);
  if (!n.is_mapping()) return w.fail(r, n, "invalid type: " + describe(n) + ", expected string or map");
  if (n.entries.size() != 1) return w.fail(r, n, "invalid value: map, expected map with a single key");
  const auto& [k, v] = n.entries.front();
  TypedScalar kt = k->is_scalar() ? type_scalar(*k) : TypedScalar{};
  if (k->is_scalar() && kt.type == ScalarType::String) {
    if (!by_name(*k)) return false;
  } else if (k->is_scalar() && kt.type == ScalarType::Int && !kt.negative) {
    if (kt.u > 2)
      return w.fail(r, *k, invalid_value("integer `" + std::to_string(kt.u) + "`", "variant index 0 <= i < 3"));
    out = static_cast<StorageTier>(kt.u);
  } else {
    return w.fail(r, *k, invalid_type(*k, "variant identifier"));
  }
  const bool unit = (v->is_scalar() && type_scalar(*v).type == ScalarType::Null) ||
                    (v->is_mapping() && v->entries.empty());
  if (!unit) return w.fail(r, *v, invalid_type(*v, "unit variant"));
  return true;
}

#define KORVAN_TF(T, key, req, body) \
  TypedField<T> { key, req, [](Reader& r, const Node& n, const Where& w, T& o) { return body; } }

using Bind = StorageSpec::Bind;
using Named = StorageSpec::Named;
using Anonymous = StorageSpec::Anonymous;
using Tmpfs = StorageSpec::Tmpfs;
using S3 = StorageSpec::S3;

const BodyDecl<Bind, 3> kBindBody{
    "struct variant StorageSpec::Bind with 3 elements",
    {{KORVAN_TF(Bind, "source", true, typed_string(r, n, w, o.source)),
      KORVAN_TF(Bind, "target", true, typed_string(r, n, w, o.target)),
      KORVAN_TF(Bind, "readonly", false, typed_bool(r, n, w, o.readonly))}}};
const BodyDecl<Named, 4> kNamedBody{
    "struct variant StorageSpec::Named with 4 elements",
    {{KORVAN_TF(Named, "name", true, typed_string(r, n, w, o.name)),
      KORVAN_TF(Named, "target", true, typed_string(r, n, w, o.target)),
      KORVAN_TF(Named, "readonly", false, typed_bool(r, n, w, o.readonly)),
      KORVAN_TF(Named, "tier", false, typed_tier(r, n, w, o.tier))}}};
const BodyDecl<Anonymous, 2> kAnonymousBody{
    "struct variant StorageSpec::Anonymous with 2 elements",
    {{KORVAN_TF(Anonymous, "target", true, typed_string(r, n, w, o.target)),
      KORVAN_TF(Anonymous, "tier", false, typed_tier(r, n, w, o.tier))}}};
const BodyDecl<Tmpfs, 3> kTmpfsBody{
    "struct variant StorageSpec::Tmpfs with 3 elements",
    {{KORVAN_TF(Tmpfs, "target", true, typed_string(r, n, w, o.target)),
      KORVAN_TF(Tmpfs, "size", false, typed_opt_string(r, n, w, o.size)),
      KORVAN_TF(Tmpfs, "mode", false, typed_opt_unsigned(r, n, w, "u32", o.mode))}}};
const BodyDecl<S3, 6> kS3Body{
    "struct variant StorageSpec::S3 with 6 elements",
    {{KORVAN_TF(S3, "bucket", true, typed_string(r, n, w, o.bucket)),
      KORVAN_TF(S3, "prefix", false, typed_opt_string(r, n, w, o.prefix)),
      KORVAN_TF(S3, "target", true, typed_string(r, n, w, o.target)),
      KORVAN_TF(S3, "readonly", false, typed_bool(r, n, w, o.readonly)),
      KORVAN_TF(S3, "endpoint", false, typed_opt_string(r, n, w, o.endpoint)),
      KORVAN_TF(S3, "credentials", false, typed_opt_secret(r, n, w, o.credentials))}}};

#undef KORVAN_TF

// One storage item. The item is read whole first; failures of the variant's
// fields are found after that and carry the position of the whole list.
bool read_storage_item(Reader& r, const Node& n, const Loc& item_at, const Loc& list_at, const Node& list,
                       StorageSpec& out) {
  Tagged t;
  if (!read_tagged(r, n, item_at, "type", "internally tagged enum StorageSpec", kStorageVariants, t)) return false;
  const Where w{list_at, &list.mark};
  switch (t.variant) {
    case 0: { Bind b; if (!read_body(r, t, n, w, kBindBody, b)) return false; out.value = std::move(b); return true; }
    case 1: { Named b; if (!read_body(r, t, n, w, kNamedBody, b)) return false; out.value = std::move(b); return true; }
    case 2: { Anonymous b; if (!read_body(r, t, n, w, kAnonymousBody, b)) return false; out.value = std::move(b); return true; }
    case 3: { Tmpfs b; if (!read_body(r, t, n, w, kTmpfsBody, b)) return false; out.value = std::move(b); return true; }
    default: { S3 b; if (!read_body(r, t, n, w, kS3Body, b)) return false; out.value = std::move(b); return true; }
  }
}

bool read_storage(Reader& r, const Node& n, const Loc& at, std::vector<StorageSpec>& out) {
  out.clear();
  if (n.is_empty_plain()) return true;
  if (!n.is_sequence()) return r.fail(at, n, invalid_type(n, "a sequence"));
  out.reserve(n.items.size());
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    StorageSpec s;
    if (!read_storage_item(r, *n.items[i], at.index(i), at, n, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// ---- Record declarations ------------------------------------------------------------------------

const RecordDecl<DeploymentSpec, 5> kDeploymentSpec{
    "struct DeploymentSpec",
    {{field<&DeploymentSpec::version>("version", true), field<&DeploymentSpec::deployment>("deployment", true),
      field<&DeploymentSpec::services>("services"), field<&DeploymentSpec::tunnels>("tunnels"),
      field<&DeploymentSpec::api>("api")}}};

const RecordDecl<ServiceSpec, 21> kServiceSpec{
    "struct ServiceSpec",
    {{field<&ServiceSpec::rtype>("rtype"),
      field<&ServiceSpec::schedule>("schedule"),
      field<&ServiceSpec::image>("image", true),
      field<&ServiceSpec::resources>("resources"),
      field<&ServiceSpec::env>("env"),
      field<&ServiceSpec::command>("command"),
      field<&ServiceSpec::network>("network"),
      field<&ServiceSpec::endpoints>("endpoints"),
      field<&ServiceSpec::scale>("scale"),
      field<&ServiceSpec::depends>("depends"),
      field<&ServiceSpec::health>("health"),
      field<&ServiceSpec::init>("init"),
      field<&ServiceSpec::errors>("errors"),
      field<&ServiceSpec::devices>("devices"),
      field_with<&ServiceSpec::storage, read_storage>("storage"),
      field<&ServiceSpec::capabilities>("capabilities"),
      field<&ServiceSpec::privileged>("privileged"),
      field<&ServiceSpec::node_mode>("node_mode"),
      field<&ServiceSpec::node_selector>("node_selector"),
      field<&ServiceSpec::service_type>("service_type"),
      field<&ServiceSpec::wasm_http>("wasm_http")}}};

const RecordDecl<ImageSpec, 2> kImageSpec{
    "struct ImageSpec",
    {{field<&ImageSpec::name>("name", true), field<&ImageSpec::pull_policy>("pull_policy")}}};

const RecordDecl<ResourcesSpec, 3> kResourcesSpec{
    "struct ResourcesSpec",
    {{field<&ResourcesSpec::cpu>("cpu"), field<&ResourcesSpec::memory>("memory"),
      field<&ResourcesSpec::gpu>("gpu")}}};

const RecordDecl<GpuSpec, 2> kGpuSpec{
    "struct GpuSpec", {{field<&GpuSpec::count>("count"), field<&GpuSpec::vendor>("vendor")}}};

const RecordDecl<CommandSpec, 3> kCommandSpec{
    "struct CommandSpec",
    {{field<&CommandSpec::entrypoint>("entrypoint"), field<&CommandSpec::args>("args"),
      field<&CommandSpec::workdir>("workdir")}}};

const RecordDecl<DeviceSpec, 4> kDeviceSpec{
    "struct DeviceSpec",
    {{field<&DeviceSpec::path>("path", true), field<&DeviceSpec::read>("read"),
      field<&DeviceSpec::write>("write"), field<&DeviceSpec::mknod>("mknod")}}};

const RecordDecl<NetworkSpec, 2> kNetworkSpec{
    "struct NetworkSpec", {{field<&NetworkSpec::overlays>("overlays"), field<&NetworkSpec::join>("join")}}};

const RecordDecl<OverlayConfig, 2> kOverlayConfig{
    "struct OverlayConfig",
    {{field<&OverlayConfig::service>("service"), field<&OverlayConfig::global>("global")}}};

const RecordDecl<OverlaySettings, 3> kOverlaySettings{
    "struct OverlaySettings",
    {{field<&OverlaySettings::enabled>("enabled"), field<&OverlaySettings::encrypted>("encrypted"),
      field<&OverlaySettings::isolated>("isolated")}}};

const RecordDecl<JoinPolicy, 2> kJoinPolicy{
    "struct JoinPolicy", {{field<&JoinPolicy::mode>("mode"), field<&JoinPolicy::scope>("scope")}}};

const RecordDecl<EndpointSpec, 7> kEndpointSpec{
    "struct EndpointSpec",
    {{field<&EndpointSpec::name>("name", true), field<&EndpointSpec::protocol>("protocol", true),
      field<&EndpointSpec::port>("port", true), field<&EndpointSpec::path>("path"),
      field<&EndpointSpec::expose>("expose"), field<&EndpointSpec::stream>("stream"),
      field<&EndpointSpec::tunnel>("tunnel")}}};

const RecordDecl<HealthSpec, 5> kHealthSpec{
    "struct HealthSpec",
    {{field_with<&HealthSpec::start_grace, deserialize_duration>("start_grace"),
      field_with<&HealthSpec::interval, deserialize_duration>("interval"),
      field_with<&HealthSpec::timeout, deserialize_duration>("timeout"),
      field<&HealthSpec::retries>("retries"), field<&HealthSpec::check>("check", true)}}};

const RecordDecl<DependsSpec, 4> kDependsSpec{
    "struct DependsSpec",
    {{field<&DependsSpec::service>("service", true), field<&DependsSpec::condition>("condition"),
      field_with<&DependsSpec::timeout, deserialize_duration>("timeout"),
      field<&DependsSpec::on_timeout>("on_timeout")}}};

const RecordDecl<InitSpec, 1> kInitSpec{"struct InitSpec", {{field<&InitSpec::steps>("steps")}}};

const RecordDecl<InitStep, 6> kInitStep{
    "struct InitStep",
    {{field<&InitStep::id>("id", true), field<&InitStep::uses>("uses", true),
      field_with<&InitStep::with, read_params>("with"), field<&InitStep::retry>("retry"),
      field_with<&InitStep::timeout, deserialize_duration>("timeout"),
      field<&InitStep::on_failure>("on_failure")}}};

const RecordDecl<ErrorsSpec, 2> kErrorsSpec{
    "struct ErrorsSpec",
    {{field<&ErrorsSpec::on_init_failure>("on_init_failure"), field<&ErrorsSpec::on_panic>("on_panic")}}};

const RecordDecl<InitFailurePolicy, 1> kInitFailurePolicy{
    "struct InitFailurePolicy", {{field<&InitFailurePolicy::action>("action")}}};

const RecordDecl<PanicPolicy, 1> kPanicPolicy{"struct PanicPolicy", {{field<&PanicPolicy::action>("action")}}};

const RecordDecl<StreamEndpointConfig, 4> kStreamEndpointConfig{
    "struct StreamEndpointConfig",
    {{field<&StreamEndpointConfig::tls>("tls"), field<&StreamEndpointConfig::proxy_protocol>("proxy_protocol"),
      field<&StreamEndpointConfig::session_timeout>("session_timeout"),
      field<&StreamEndpointConfig::health_check>("health_check")}}};

const RecordDecl<EndpointTunnelConfig, 6> kEndpointTunnelConfig{
    "struct EndpointTunnelConfig",
    {{field<&EndpointTunnelConfig::enabled>("enabled"), field<&EndpointTunnelConfig::from>("from"),
      field<&EndpointTunnelConfig::to>("to"), field<&EndpointTunnelConfig::remote_port>("remote_port"),
      field<&EndpointTunnelConfig::expose>("expose"), field<&EndpointTunnelConfig::access>("access")}}};

const RecordDecl<TunnelAccessConfig, 3> kTunnelAccessConfig{
    "struct TunnelAccessConfig",
    {{field<&TunnelAccessConfig::enabled>("enabled"), field<&TunnelAccessConfig::max_ttl>("max_ttl"),
      field<&TunnelAccessConfig::audit>("audit")}}};

const RecordDecl<TunnelDefinition, 6> kTunnelDefinition{
    "struct TunnelDefinition",
    {{field<&TunnelDefinition::from>("from", true), field<&TunnelDefinition::to>("to", true),
      field<&TunnelDefinition::local_port>("local_port", true),
      field<&TunnelDefinition::remote_port>("remote_port", true),
      field<&TunnelDefinition::protocol>("protocol"), field<&TunnelDefinition::expose>("expose")}}};

const RecordDecl<WasmHttpConfig, 4> kWasmHttpConfig{
    "struct WasmHttpConfig",
    {{field<&WasmHttpConfig::min_instances>("min_instances"),
      field<&WasmHttpConfig::max_instances>("max_instances"),
      field_with<&WasmHttpConfig::idle_timeout, deserialize_required_duration>("idle_timeout"),
      field_with<&WasmHttpConfig::request_timeout, deserialize_required_duration>("request_timeout")}}};

const RecordDecl<NodeSelector, 2> kNodeSelector{
    "struct NodeSelector",
    {{field<&NodeSelector::labels>("labels"), field<&NodeSelector::prefer_labels>("prefer_labels")}}};

// Unknown keys of the API section are skipped with their whole value.
const RecordDecl<ApiSpec, 4> kApiSpec{
    "struct ApiSpec",
    {{field<&ApiSpec::enabled>("enabled"), field<&ApiSpec::bind>("bind"),
      field_with<&ApiSpec::jwt_secret, read_opt_secret>("jwt_secret"), field<&ApiSpec::swagger>("swagger")}},
    true};

}  // namespace

template <class E>
  requires std::is_enum_v<E>
bool read_value(Reader& r, const Node& n, const Loc& at, E& out) {
  return read_enum(r, n, at, out);
}

bool read_value(Reader& r, const Node& n, const Loc& at, DeploymentSpec& o) { return read_record(r, n, at, kDeploymentSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, ServiceSpec& o) { return read_record(r, n, at, kServiceSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, ImageSpec& o) { return read_record(r, n, at, kImageSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, ResourcesSpec& o) { return read_record(r, n, at, kResourcesSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, GpuSpec& o) { return read_record(r, n, at, kGpuSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, CommandSpec& o) { return read_record(r, n, at, kCommandSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, DeviceSpec& o) { return read_record(r, n, at, kDeviceSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, NetworkSpec& o) { return read_record(r, n, at, kNetworkSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, OverlayConfig& o) { return read_record(r, n, at, kOverlayConfig, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, OverlaySettings& o) { return read_record(r, n, at, kOverlaySettings, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, JoinPolicy& o) { return read_record(r, n, at, kJoinPolicy, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, EndpointSpec& o) { return read_record(r, n, at, kEndpointSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, HealthSpec& o) {
  // Read only when the service has the key.
  if (!read_record(r, n, at, kHealthSpec, o)) return false;
  o.declared = true;
  return true;
}
bool read_value(Reader& r, const Node& n, const Loc& at, DependsSpec& o) { return read_record(r, n, at, kDependsSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, InitSpec& o) { return read_record(r, n, at, kInitSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, InitStep& o) { return read_record(r, n, at, kInitStep, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, ErrorsSpec& o) { return read_record(r, n, at, kErrorsSpec, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, InitFailurePolicy& o) { return read_record(r, n, at, kInitFailurePolicy, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, PanicPolicy& o) { return read_record(r, n, at, kPanicPolicy, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, StreamEndpointConfig& o) { return read_record(r, n, at, kStreamEndpointConfig, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, EndpointTunnelConfig& o) { return read_record(r, n, at, kEndpointTunnelConfig, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, TunnelAccessConfig& o) { return read_record(r, n, at, kTunnelAccessConfig, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, TunnelDefinition& o) { return read_record(r, n, at, kTunnelDefinition, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, WasmHttpConfig& o) { return read_record(r, n, at, kWasmHttpConfig, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, NodeSelector& o) { return read_record(r, n, at, kNodeSelector, o); }
bool read_value(Reader& r, const Node& n, const Loc& at, ApiSpec& o) { return read_record(r, n, at, kApiSpec, o); }


bool read_value(Reader& r, const Node& n, const Loc& at, HealthCheck& o) {
  Tagged t;
  if (!read_tagged(r, n, at, "type", "internally tagged enum HealthCheck", kHealthVariants, t)) return false;
  const Where w{at};
  switch (t.variant) {
    case 0: { HealthCheck::Tcp b; if (!read_body(r, t, n, w, kTcpBody, b)) return false; o.value = b; return true; }
    case 1: { HealthCheck::Http b; if (!read_body(r, t, n, w, kHttpBody, b)) return false; o.value = std::move(b); return true; }
    default: { HealthCheck::Command b; if (!read_body(r, t, n, w, kCommandBody, b)) return false; o.value = std::move(b); return true; }
  }
}

bool read_value(Reader& r, const Node& n, const Loc& at, ScaleSpec& o) {
  Tagged t;
  if (!read_tagged(r, n, at, "mode", "internally tagged enum ScaleSpec", kScaleVariants, t)) return false;
  const Where w{at};
  switch (t.variant) {
    case 0: { ScaleSpec::Adaptive b; if (!read_body(r, t, n, w, kAdaptiveBody, b)) return false; o.value = b; return true; }
    case 1: { ScaleSpec::Fixed b; if (!read_body(r, t, n, w, kFixedBody, b)) return false; o.value = b; return true; }
    default:
      // Manual ignores every key besides `mode`, but stands alone in a sequence.
      if (t.sequence && !t.items.empty())
        return r.fail(at, n, invalid_length(t.items.size(), "0 elements in sequence"));
      o.value = ScaleSpec::Manual{};
      return true;
  }
}

bool read_value(Reader& r, const Node& n, const Loc& at, StreamHealthCheck& o) {
  Tagged t;
  if (!read_tagged(r, n, at, "type", "internally tagged enum StreamHealthCheck", kStreamVariants, t)) return false;
  if (t.variant == 0) {
    if (t.sequence && !t.items.empty())
      return r.fail(at, n, invalid_length(t.items.size(), "0 elements in sequence"));
    o.value = StreamHealthCheck::TcpConnect{};
    return true;
  }
  StreamHealthCheck::UdpProbe b;
  if (!read_body(r, t, n, Where{at}, kUdpProbeBody, b)) return false;
  o.value = std::move(b);
  return true;
}

core::Result<DeploymentSpec> decode_deployment_spec(std::string_view text) {
  return core::yaml::read_document<DeploymentSpec>(
      text, [](Reader& r, const Node& n, const Loc& at, DeploymentSpec& out) { return read_value(r, n, at, out); });
}

}  // namespace korvan::spec
