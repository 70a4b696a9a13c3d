#include "spec/src/writer.hpp"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/float_text.hpp"
#include "core/src/json_text.hpp"

namespace korvan::spec {

namespace {

// ---------------------------------------------------------------------------
// Emitters: the record walk below writes into one of these. An emitter keeps
// the first failure and ignores everything after it, so the walk needs no
// error plumbing; the caller checks once at the end.

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void map_begin() = 0;
  virtual void map_end() = 0;
  virtual void seq_begin() = 0;
  virtual void seq_end() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void null_value() = 0;
  virtual void bool_value(bool b) = 0;
  virtual void uint_value(std::uint64_t v) = 0;
  virtual void int_value(std::int64_t v) = 0;
  virtual void float_value(double v) = 0;
  virtual void text_value(std::string_view s) = 0;
};

// -- YAML through libyaml's emitter ---------------------------------------------

bool all_of(std::string_view s, size_t from, bool (*pred)(char)) {
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (!pred(s[i])) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  size_t frac_digits = 0;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && (!dot || frac_digits == 0)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

class YamlEmitter final : public Emitter {
 public:
  YamlEmitter() {
    if (!yaml_emitter_initialize(&emitter_)) {
      failed_ = true;
      error_ = "failed to initialise the YAML emitter";
      return;
    }
    initialized_ = true;
    yaml_emitter_set_output(&emitter_, &YamlEmitter::write, &out_);
    // Characters beyond ASCII as they are, and never fold a long scalar.
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
  }
  ~YamlEmitter() override {
    if (initialized_) yaml_emitter_delete(&emitter_);
  }

  void stream_begin() {
    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    emit(e);
    yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, 1);
    emit(e);
  }
  void stream_end() {
    yaml_event_t e;
    yaml_document_end_event_initialize(&e, 1);
    emit(e);
    yaml_stream_end_event_initialize(&e);
    emit(e);
  }

  void map_begin() override {
    yaml_event_t e;
    yaml_mapping_start_event_initialize(&e, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    emit(e);
  }
  void map_end() override {
    yaml_event_t e;
    yaml_mapping_end_event_initialize(&e);
    emit(e);
  }
  void seq_begin() override {
    yaml_event_t e;
    yaml_sequence_start_event_initialize(&e, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
    emit(e);
  }
  void seq_end() override {
    yaml_event_t e;
    yaml_sequence_end_event_initialize(&e);
    emit(e);
  }
  void key(std::string_view k) override { text(k, /*allow_block=*/false); }
  void null_value() override { plain("null"); }
  void bool_value(bool b) override { plain(b ? "true" : "false"); }
  void uint_value(std::uint64_t v) override { plain(std::to_string(v)); }
  void int_value(std::int64_t v) override { plain(std::to_string(v)); }
  void float_value(double v) override {
    if (std::isnan(v)) return plain(".nan");
    if (std::isinf(v)) return plain(v < 0 ? "-.inf" : ".inf");
    plain(core::format_float_shortest(v));
  }
  void text_value(std::string_view s) override { text(s, /*allow_block=*/true); }

  core::Result<std::string> finish() {
    if (failed_) return core::Error::make(error_);
    return std::move(out_);
  }

 private:
  static int write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
    return 1;
  }

  void emit(yaml_event_t& e) {
    if (failed_) {
      yaml_event_delete(&e);
      return;
    }
    // yaml_emitter_emit takes ownership of the event, also on failure.
    if (!yaml_emitter_emit(&emitter_, &e)) {
      failed_ = true;
      error_ = emitter_.problem ? emitter_.problem : "YAML emitter error";
    }
  }

  void scalar(std::string_view value, yaml_scalar_style_t style, bool plain_implicit, bool quoted_implicit) {
    if (failed_) return;
    yaml_event_t e;
    if (!yaml_scalar_event_initialize(&e, nullptr, nullptr,
                                      reinterpret_cast<yaml_char_t*>(const_cast<char*>(value.data())),
                                      static_cast<int>(value.size()), plain_implicit, quoted_implicit, style)) {
      failed_ = true;
      error_ = "failed to build a YAML scalar";
      return;
    }
    emit(e);
  }
  void plain(std::string_view v) { scalar(v, YAML_PLAIN_SCALAR_STYLE, true, false); }

  // A text value: literal block with line breaks; single-quoted when a plain
  // scalar would read back as another type; otherwise the emitter's choice.
  void text(std::string_view s, bool allow_block) {
    if (allow_block && s.find('\n') != std::string_view::npos) {
      scalar(s, YAML_LITERAL_SCALAR_STYLE, false, true);
    } else if (s.empty() || yaml_plain_text_is_ambiguous(s)) {
      scalar(s, YAML_SINGLE_QUOTED_SCALAR_STYLE, false, true);
    } else {
      scalar(s, YAML_ANY_SCALAR_STYLE, true, true);
    }
  }

  yaml_emitter_t emitter_{};
  bool initialized_ = false;
  bool failed_ = false;
  std::string error_;
  std::string out_;
};

// -- Pretty JSON ---------------------------------------------------------------------

using core::append_json_string;

class JsonEmitter final : public Emitter {
 public:
  void map_begin() override { open('{'); }
  void map_end() override { close('}'); }
  void seq_begin() override { open('['); }
  void seq_end() override { close(']'); }
  void key(std::string_view k) override {
    entry();
    append_json_string(out_, k);
    out_ += ": ";
    key_pending_ = true;
  }
  void null_value() override { value("null"); }
  void bool_value(bool b) override { value(b ? "true" : "false"); }
  void uint_value(std::uint64_t v) override { value(std::to_string(v)); }
  void int_value(std::int64_t v) override { value(std::to_string(v)); }
  // JSON has no infinity or not-a-number: those become null.
  void float_value(double v) override { value(std::isfinite(v) ? core::format_float_shortest(v) : "null"); }
  void text_value(std::string_view s) override {
    before_value();
    append_json_string(out_, s);
  }

  std::string finish() { return std::move(out_); }

 private:
  // An array item starts its own line; an object entry did so in key().
  void before_value() {
    if (key_pending_) {
      key_pending_ = false;
      return;
    }
    if (!counts_.empty()) entry();
  }
  void value(std::string_view v) {
    before_value();
    out_ += v;
  }
  void entry() {
    out_ += counts_.back()++ == 0 ? "\n" : ",\n";
    out_.append(counts_.size() * 2, ' ');
  }
  void open(char c) {
    before_value();
    out_ += c;
    counts_.push_back(0);
  }
  void close(char c) {
    size_t n = counts_.back();
    counts_.pop_back();
    if (n > 0) {
      out_ += '\n';
      out_.append(counts_.size() * 2, ' ');
    }
    out_ += c;
  }

  std::string out_;
  std::vector<size_t> counts_;
  bool key_pending_ = false;
};

// ---------------------------------------------------------------------------
// The record walk: one function per record, keys in written order.

class Writer {
 public:
  Writer(Emitter& e, const WriteOptions& o) : e_(e), o_(o) {}

  void document(const DeploymentSpec& spec) {
    e_.map_begin();
    text("version", spec.version);
    text("deployment", spec.deployment);
    e_.key("services");
    e_.map_begin();
    for (const auto& [name, service] : spec.services) {
      e_.key(name);
      service_spec(service);
    }
    e_.map_end();
    if (!spec.tunnels.empty()) {
      e_.key("tunnels");
      e_.map_begin();
      for (const auto& [name, tunnel] : spec.tunnels) {
        e_.key(name);
        tunnel_definition(tunnel);
      }
      e_.map_end();
    }
    e_.key("api");
    api(spec.api);
    e_.map_end();
  }

 private:
  // -- value helpers: "key: value" entries ----------------------------------------

  void text(std::string_view k, std::string_view v) {
    e_.key(k);
    e_.text_value(v);
  }
  void boolean(std::string_view k, bool v) {
    e_.key(k);
    e_.bool_value(v);
  }
  void uint(std::string_view k, std::uint64_t v) {
    e_.key(k);
    e_.uint_value(v);
  }
  template <class E>
  void enumeration(std::string_view k, E v) {
    text(k, to_string(v));
  }
  void duration(std::string_view k, const Duration& d) { text(k, core::format_duration(d)); }
  // Keys written as null when absent.
  void text_or_null(std::string_view k, const std::optional<std::string>& v) {
    e_.key(k);
    v ? e_.text_value(*v) : e_.null_value();
  }
  template <class U>
  void uint_or_null(std::string_view k, const std::optional<U>& v) {
    e_.key(k);
    v ? e_.uint_value(*v) : e_.null_value();
  }
  void duration_or_null(std::string_view k, const std::optional<Duration>& v) {
    e_.key(k);
    v ? e_.text_value(core::format_duration(*v)) : e_.null_value();
  }
  void secret_or_null(std::string_view k, const std::optional<core::Secret>& v) {
    e_.key(k);
    if (!v) return e_.null_value();
    e_.text_value(o_.mask_secrets ? std::string_view("***") : std::string_view(v->expose()));
  }
  // Keys left out when absent.
  void text_if(std::string_view k, const std::optional<std::string>& v) {
    if (v) text(k, *v);
  }
  void text_list(std::string_view k, const std::vector<std::string>& v) {
    e_.key(k);
    e_.seq_begin();
    for (const auto& s : v) e_.text_value(s);
    e_.seq_end();
  }
  void text_map(std::string_view k, const std::unordered_map<std::string, std::string>& m) {
    e_.key(k);
    e_.map_begin();
    for (const auto& [name, value] : m) text(name, value);
    e_.map_end();
  }

  // -- records -----------------------------------------------------------------------

  void service_spec(const ServiceSpec& s) {
    e_.map_begin();
    enumeration("rtype", s.rtype);
    text_if("schedule", s.schedule);
    e_.key("image");
    e_.map_begin();
    text("name", s.image.name);
    enumeration("pull_policy", s.image.pull_policy);
    e_.map_end();
    e_.key("resources");
    resources(s.resources);
    text_map("env", s.env);
    e_.key("command");
    command(s.command);
    e_.key("network");
    network(s.network);
    e_.key("endpoints");
    e_.seq_begin();
    for (const auto& ep : s.endpoints) endpoint(ep);
    e_.seq_end();
    e_.key("scale");
    scale(s.scale);
    e_.key("depends");
    e_.seq_begin();
    for (const auto& d : s.depends) depends(d);
    e_.seq_end();
    // A section the spec did not write is left out, so it reads back as
    // not written.
    if (s.health.declared) {
      e_.key("health");
      health(s.health);
    }
    e_.key("init");
    e_.map_begin();
    e_.key("steps");
    e_.seq_begin();
    for (const auto& step : s.init.steps) init_step(step);
    e_.seq_end();
    e_.map_end();
    e_.key("errors");
    e_.map_begin();
    e_.key("on_init_failure");
    e_.map_begin();
    enumeration("action", s.errors.on_init_failure.action);
    e_.map_end();
    e_.key("on_panic");
    e_.map_begin();
    enumeration("action", s.errors.on_panic.action);
    e_.map_end();
    e_.map_end();
    e_.key("devices");
    e_.seq_begin();
    for (const auto& d : s.devices) device(d);
    e_.seq_end();
    if (!s.storage.empty()) {
      e_.key("storage");
      e_.seq_begin();
      for (const auto& st : s.storage) storage(st);
      e_.seq_end();
    }
    text_list("capabilities", s.capabilities);
    boolean("privileged", s.privileged);
    enumeration("node_mode", s.node_mode);
    if (s.node_selector) {
      e_.key("node_selector");
      e_.map_begin();
      if (!s.node_selector->labels.empty()) text_map("labels", s.node_selector->labels);
      if (!s.node_selector->prefer_labels.empty()) text_map("prefer_labels", s.node_selector->prefer_labels);
      e_.map_end();
    }
    enumeration("service_type", s.service_type);
    if (s.wasm_http) {
      e_.key("wasm_http");
      e_.map_begin();
      uint("min_instances", s.wasm_http->min_instances);
      uint("max_instances", s.wasm_http->max_instances);
      duration("idle_timeout", s.wasm_http->idle_timeout);
      duration("request_timeout", s.wasm_http->request_timeout);
      e_.map_end();
    }
    e_.map_end();
  }

  void resources(const ResourcesSpec& r) {
    e_.map_begin();
    e_.key("cpu");
    r.cpu ? e_.float_value(*r.cpu) : e_.null_value();
    text_or_null("memory", r.memory);
    if (r.gpu) {
      e_.key("gpu");
      e_.map_begin();
      uint("count", r.gpu->count);
      text("vendor", r.gpu->vendor);
      e_.map_end();
    }
    e_.map_end();
  }

  void command(const CommandSpec& c) {
    e_.map_begin();
    if (c.entrypoint) text_list("entrypoint", *c.entrypoint);
    if (c.args) text_list("args", *c.args);
    text_if("workdir", c.workdir);
    e_.map_end();
  }

  void overlay_settings(std::string_view k, const OverlaySettings& o) {
    e_.key(k);
    e_.map_begin();
    boolean("enabled", o.enabled);
    boolean("encrypted", o.encrypted);
    boolean("isolated", o.isolated);
    e_.map_end();
  }

  void network(const NetworkSpec& n) {
    e_.map_begin();
    e_.key("overlays");
    e_.map_begin();
    overlay_settings("service", n.overlays.service);
    overlay_settings("global", n.overlays.global);
    e_.map_end();
    e_.key("join");
    e_.map_begin();
    enumeration("mode", n.join.mode);
    enumeration("scope", n.join.scope);
    e_.map_end();
    e_.map_end();
  }

  void endpoint(const EndpointSpec& ep) {
    e_.map_begin();
    text("name", ep.name);
    enumeration("protocol", ep.protocol);
    uint("port", ep.port);
    text_or_null("path", ep.path);
    enumeration("expose", ep.expose);
    if (ep.stream) {
      e_.key("stream");
      e_.map_begin();
      boolean("tls", ep.stream->tls);
      boolean("proxy_protocol", ep.stream->proxy_protocol);
      text_if("session_timeout", ep.stream->session_timeout);
      if (ep.stream->health_check) {
        e_.key("health_check");
        e_.map_begin();
        std::visit(
            [this](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, StreamHealthCheck::TcpConnect>) {
                text("type", "tcp_connect");
              } else {
                text("type", "udp_probe");
                text("request", v.request);
                text_if("expect", v.expect);
              }
            },
            ep.stream->health_check->value);
        e_.map_end();
      }
      e_.map_end();
    }
    if (ep.tunnel) {
      const auto& t = *ep.tunnel;
      e_.key("tunnel");
      e_.map_begin();
      boolean("enabled", t.enabled);
      text_if("from", t.from);
      text_if("to", t.to);
      uint("remote_port", t.remote_port);
      if (t.expose) enumeration("expose", *t.expose);
      if (t.access) {
        e_.key("access");
        e_.map_begin();
        boolean("enabled", t.access->enabled);
        text_if("max_ttl", t.access->max_ttl);
        boolean("audit", t.access->audit);
        e_.map_end();
      }
      e_.map_end();
    }
    e_.map_end();
  }

  void scale(const ScaleSpec& s) {
    e_.map_begin();
    std::visit(
        [this](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, ScaleSpec::Adaptive>) {
            text("mode", "adaptive");
            uint("min", v.min);
            uint("max", v.max);
            duration_or_null("cooldown", v.cooldown);
            e_.key("targets");
            e_.map_begin();
            uint_or_null("cpu", v.targets.cpu);
            uint_or_null("memory", v.targets.memory);
            uint_or_null("rps", v.targets.rps);
            e_.map_end();
          } else if constexpr (std::is_same_v<V, ScaleSpec::Fixed>) {
            text("mode", "fixed");
            uint("replicas", v.replicas);
          } else {
            text("mode", "manual");
          }
        },
        s.value);
    e_.map_end();
  }

  void depends(const DependsSpec& d) {
    e_.map_begin();
    text("service", d.service);
    enumeration("condition", d.condition);
    duration_or_null("timeout", d.timeout);
    enumeration("on_timeout", d.on_timeout);
    e_.map_end();
  }

  void health(const HealthSpec& h) {
    e_.map_begin();
    duration_or_null("start_grace", h.start_grace);
    duration_or_null("interval", h.interval);
    duration_or_null("timeout", h.timeout);
    uint("retries", h.retries);
    e_.key("check");
    e_.map_begin();
    std::visit(
        [this](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, HealthCheck::Tcp>) {
            text("type", "tcp");
            uint("port", v.port);
          } else if constexpr (std::is_same_v<V, HealthCheck::Http>) {
            text("type", "http");
            text("url", v.url);
            uint("expect_status", v.expect_status);
          } else {
            text("type", "command");
            text("command", v.command);
          }
        },
        h.check.value);
    e_.map_end();
    e_.map_end();
  }

  void generic(const GenericValue& v) {
    std::visit(
        [this](const auto& x) {
          using X = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<X, std::monostate>) {
            e_.null_value();
          } else if constexpr (std::is_same_v<X, bool>) {
            e_.bool_value(x);
          } else if constexpr (std::is_same_v<X, std::int64_t>) {
            e_.int_value(x);
          } else if constexpr (std::is_same_v<X, std::uint64_t>) {
            e_.uint_value(x);
          } else if constexpr (std::is_same_v<X, double>) {
            e_.float_value(x);
          } else if constexpr (std::is_same_v<X, std::string>) {
            e_.text_value(x);
          } else if constexpr (std::is_same_v<X, GenericValue::List>) {
            e_.seq_begin();
            for (const auto& item : x) generic(item);
            e_.seq_end();
          } else {
            // std::map orders its keys by byte value already.
            e_.map_begin();
            for (const auto& [k, item] : x) {
              e_.key(k);
              generic(item);
            }
            e_.map_end();
          }
        },
        v.storage());
  }

  void init_step(const InitStep& s) {
    e_.map_begin();
    text("id", s.id);
    text("uses", s.uses);
    e_.key("with");
    e_.map_begin();
    for (const auto& [k, v] : s.with) {
      e_.key(k);
      generic(v);
    }
    e_.map_end();
    uint_or_null("retry", s.retry);
    duration_or_null("timeout", s.timeout);
    enumeration("on_failure", s.on_failure);
    e_.map_end();
  }

  void device(const DeviceSpec& d) {
    e_.map_begin();
    text("path", d.path);
    boolean("read", d.read);
    boolean("write", d.write);
    boolean("mknod", d.mknod);
    e_.map_end();
  }

  void storage(const StorageSpec& s) {
    e_.map_begin();
    std::visit(
        [this](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, StorageSpec::Bind>) {
            text("type", "bind");
            text("source", v.source);
            text("target", v.target);
            boolean("readonly", v.readonly);
          } else if constexpr (std::is_same_v<V, StorageSpec::Named>) {
            text("type", "named");
            text("name", v.name);
            text("target", v.target);
            boolean("readonly", v.readonly);
            enumeration("tier", v.tier);
          } else if constexpr (std::is_same_v<V, StorageSpec::Anonymous>) {
            text("type", "anonymous");
            text("target", v.target);
            enumeration("tier", v.tier);
          } else if constexpr (std::is_same_v<V, StorageSpec::Tmpfs>) {
            text("type", "tmpfs");
            text("target", v.target);
            text_or_null("size", v.size);
            uint_or_null("mode", v.mode);
          } else {
            text("type", "s3");
            text("bucket", v.bucket);
            text_or_null("prefix", v.prefix);
            text("target", v.target);
            boolean("readonly", v.readonly);
            text_or_null("endpoint", v.endpoint);
            secret_or_null("credentials", v.credentials);
          }
        },
        s.value);
    e_.map_end();
  }

  void tunnel_definition(const TunnelDefinition& t) {
    e_.map_begin();
    text("from", t.from);
    text("to", t.to);
    uint("local_port", t.local_port);
    uint("remote_port", t.remote_port);
    enumeration("protocol", t.protocol);
    enumeration("expose", t.expose);
    e_.map_end();
  }

  void api(const ApiSpec& a) {
    e_.map_begin();
    boolean("enabled", a.enabled);
    text("bind", a.bind);
    secret_or_null("jwt_secret", a.jwt_secret);
    boolean("swagger", a.swagger);
    e_.map_end();
  }

  Emitter& e_;
  const WriteOptions& o_;
};

}  // namespace

bool yaml_plain_text_is_ambiguous(std::string_view s) {
  static const std::string_view kWords[] = {"~",     "null",  "Null",  "NULL",  "true",  "True",  "TRUE",
                                            "false", "False", "FALSE", ".inf",  ".Inf",  ".INF",  "+.inf",
                                            "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",  ".NaN",
                                            ".NAN"};
  if (std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords)) return true;
  size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (all_of(s, sign, is_dec)) return true;
  if (s.size() > 2 && s[0] == '0') {
    if (s[1] == 'x' && all_of(s, 2, is_hex)) return true;
    if (s[1] == 'o' && all_of(s, 2, is_oct)) return true;
    if (s[1] == 'b' && all_of(s, 2, is_bin)) return true;
  }
  return is_core_float(s);
}

core::Result<std::string> write_spec_yaml(const DeploymentSpec& spec, const WriteOptions& options) {
  YamlEmitter emitter;
  emitter.stream_begin();
  Writer(emitter, options).document(spec);
  emitter.stream_end();
  return emitter.finish();
}

core::Result<std::string> write_spec_json(const DeploymentSpec& spec, const WriteOptions& options) {
  JsonEmitter emitter;
  Writer(emitter, options).document(spec);
  return emitter.finish();
}

std::string debug_string(ExposeType expose) { return std::string(variant_name(expose)); }

std::string debug_string(const ScaleTargets& t) {
  auto num8 = [](const std::uint8_t& v) { return std::to_string(v); };
  auto num32 = [](const std::uint32_t& v) { return std::to_string(v); };
  return "ScaleTargets { cpu: " + (t.cpu ? "Some(" + num8(*t.cpu) + ")" : std::string("None")) +
         ", memory: " + (t.memory ? "Some(" + num8(*t.memory) + ")" : std::string("None")) +
         ", rps: " + (t.rps ? "Some(" + num32(*t.rps) + ")" : std::string("None")) + " }";
}

std::string debug_string(const ScaleSpec& s) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ScaleSpec::Adaptive>) {
          return "Adaptive { min: " + std::to_string(v.min) + ", max: " + std::to_string(v.max) +
                 ", cooldown: " + (v.cooldown ? "Some(" + core::debug_duration(*v.cooldown) + ")" : std::string("None")) +
                 ", targets: " + debug_string(v.targets) + " }";
        } else if constexpr (std::is_same_v<V, ScaleSpec::Fixed>) {
          return "Fixed { replicas: " + std::to_string(v.replicas) + " }";
        } else {
          return "Manual";
        }
      },
      s.value);
}

}  // namespace korvan::spec
