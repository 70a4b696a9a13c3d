#include "builder/src/kimage/reader.hpp"

#include <utility>

#include "builder/src/error.hpp"
#include "core/src/yaml_reader.hpp"

namespace korvan::builder {

namespace y = core::yaml;

std::vector<std::string> KCopySources::paths() const {
  if (auto* one = std::get_if<std::string>(&value)) return {*one};
  return std::get<std::vector<std::string>>(value);
}

namespace {

// ---- value forms: the shape of the value decides, alternatives in order ----

y::ScalarType scalar_type(const y::Node& n) { return y::type_scalar(n).type; }
bool is_text(const y::Node& n) { return n.is_scalar() && scalar_type(n) == y::ScalarType::String; }

bool is_text_list(const y::Node& n, std::vector<std::string>& out) {
  if (!n.is_sequence()) return false;
  out.clear();
  for (const auto* item : n.items) {
    if (!is_text(*item)) return false;
    out.push_back(item->text);
  }
  return true;
}

std::optional<std::uint16_t> as_port(const y::Node& n) {
  if (!n.is_scalar()) return std::nullopt;
  auto t = y::type_scalar(n);
  if (t.type != y::ScalarType::Int || t.negative || t.u > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(t.u);
}

std::string no_variant(std::string_view type) {
  return "data did not match any variant of untagged enum " + std::string(type);
}

bool read_kcommand(y::Reader& r, const y::Node& n, const y::Loc& at, KCommand& out) {
  if (is_text(n)) {
    out.value = n.text;
    return true;
  }
  std::vector<std::string> list;
  if (is_text_list(n, list)) {
    out.value = std::move(list);
    return true;
  }
  return r.fail(at, n, no_variant("KCommand"));
}

bool read_kcopy(y::Reader& r, const y::Node& n, const y::Loc& at, KCopySources& out) {
  if (is_text(n)) {
    out.value = n.text;
    return true;
  }
  std::vector<std::string> list;
  if (is_text_list(n, list)) {
    out.value = std::move(list);
    return true;
  }
  return r.fail(at, n, no_variant("KCopySources"));
}

bool read_kexpose(y::Reader& r, const y::Node& n, const y::Loc& at, KExpose& out) {
  if (auto port = as_port(n)) {
    out = *port;
    return true;
  }
  if (n.is_sequence()) {
    std::vector<KPortSpec> list;
    bool ok = true;
    for (const auto* item : n.items) {
      if (auto port = as_port(*item)) {
        list.emplace_back(*port);
      } else if (is_text(*item)) {
        list.emplace_back(item->text);
      } else {
        ok = false;
        break;
      }
    }
    if (ok) {
      out = std::move(list);
      return true;
    }
  }
  return r.fail(at, n, no_variant("KExpose"));
}

// The mapping alternative of a build directive; false when it does not match.
bool match_build_full(const y::Node& n, KBuildContextFull& out) {
  if (!n.is_mapping()) return false;
  out = {};
  bool seen_context = false, seen_file = false, seen_args = false;
  auto read_opt_text = [](const y::Node& v, std::optional<std::string>& field) {
    if (!v.is_scalar()) return false;
    auto t = scalar_type(v);
    if (t == y::ScalarType::Null) return true;
    if (t != y::ScalarType::String) return false;
    field = v.text;
    return true;
  };
  for (const auto& [k, v] : n.entries) {
    if (!k->is_scalar()) return false;
    const std::string& key = k->text;
    if (key == "context" || key == "workdir") {
      if (seen_context) return false;
      seen_context = true;
      if (!read_opt_text(*v, out.context)) return false;
    } else if (key == "file") {
      if (seen_file) return false;
      seen_file = true;
      if (!read_opt_text(*v, out.file)) return false;
    } else if (key == "args") {
      if (seen_args) return false;
      seen_args = true;
      if (!v->is_mapping()) return false;
      for (const auto& [ak, av] : v->entries) {
        if (!ak->is_scalar() || !is_text(*av)) return false;
        out.args.insert_or_assign(ak->text, av->text);
      }
    }
  }
  return true;
}

bool read_kbuild(y::Reader& r, const y::Node& n, const y::Loc& at, KBuildContext& out) {
  if (is_text(n)) {
    out = n.text;
    return true;
  }
  KBuildContextFull full;
  if (match_build_full(n, full)) {
    out = std::move(full);
    return true;
  }
  return r.fail(at, n, no_variant("KBuildContext"));
}

// Optional keys: an unquoted null reads as absent, then the form's reader.
template <class T, bool (*Fn)(y::Reader&, const y::Node&, const y::Loc&, T&)>
bool read_optional(y::Reader& r, const y::Node& n, const y::Loc& at, std::optional<T>& out) {
  if (n.is_plain_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!Fn(r, n, at, value)) return false;
  out = std::move(value);
  return true;
}

bool read_string_map(y::Reader& r, const y::Node& n, const y::Loc& at, StringMap& out) {
  out.clear();
  if (n.is_empty_plain()) return true;
  if (!n.is_mapping()) return r.fail(at, n, y::invalid_type(n, "a map"));
  for (const auto& [k, v] : n.entries) {
    if (!k->is_scalar()) return r.fail(at, *k, y::invalid_type(*k, "a string"));
    std::string value;
    if (!y::read_value(r, *v, at.key(k->text), value)) return false;
    out.insert_or_assign(k->text, std::move(value));
  }
  return true;
}

// ---- records ----

constexpr y::RecordDecl<KCacheMount, 4> kCacheMountDecl{
    "struct KCacheMount",
    {y::field<&KCacheMount::target>("target", true), y::field<&KCacheMount::id>("id"),
     y::field<&KCacheMount::sharing>("sharing"), y::field<&KCacheMount::readonly>("readonly")}};

constexpr y::RecordDecl<KHealthcheck, 5> kHealthcheckDecl{
    "struct KHealthcheck",
    {y::field_with<&KHealthcheck::cmd, read_kcommand>("cmd", true), y::field<&KHealthcheck::interval>("interval"),
     y::field<&KHealthcheck::timeout>("timeout"), y::field<&KHealthcheck::start_period>("start_period"),
     y::field<&KHealthcheck::retries>("retries")}};

constexpr y::RecordDecl<KWasmConfig, 5> kWasmDecl{
    "struct KWasmConfig",
    {y::field<&KWasmConfig::target>("target"), y::field<&KWasmConfig::optimize>("optimize"),
     y::field<&KWasmConfig::language>("language"), y::field<&KWasmConfig::wit>("wit"),
     y::field<&KWasmConfig::output>("output")}};

bool read_cache_mount(y::Reader& r, const y::Node& n, const y::Loc& at, KCacheMount& out) {
  return y::read_record(r, n, at, kCacheMountDecl, out);
}
bool read_healthcheck(y::Reader& r, const y::Node& n, const y::Loc& at, KHealthcheck& out) {
  return y::read_record(r, n, at, kHealthcheckDecl, out);
}
bool read_wasm(y::Reader& r, const y::Node& n, const y::Loc& at, KWasmConfig& out) {
  return y::read_record(r, n, at, kWasmDecl, out);
}

template <class T, bool (*Fn)(y::Reader&, const y::Node&, const y::Loc&, T&)>
bool read_list(y::Reader& r, const y::Node& n, const y::Loc& at, std::vector<T>& out) {
  out.clear();
  if (n.is_empty_plain()) return true;
  if (!n.is_sequence()) return r.fail(at, n, y::invalid_type(n, "a sequence"));
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    T value{};
    if (!Fn(r, *n.items[i], at.index(i), value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

bool read_text_list(y::Reader& r, const y::Node& n, const y::Loc& at, std::vector<std::string>& out) {
  return y::read_value(r, n, at, out);
}

bool read_step_env(y::Reader& r, const y::Node& n, const y::Loc& at, std::optional<StringMap>& out) {
  return read_optional<StringMap, read_string_map>(r, n, at, out);
}

constexpr y::RecordDecl<KStep, 11> kStepDecl{
    "struct KStep",
    {y::field_with<&KStep::run, read_optional<KCommand, read_kcommand>>("run"),
     y::field_with<&KStep::copy, read_optional<KCopySources, read_kcopy>>("copy"),
     y::field_with<&KStep::add, read_optional<KCopySources, read_kcopy>>("add"),
     y::field_with<&KStep::env, read_step_env>("env"), y::field<&KStep::workdir>("workdir"),
     y::field<&KStep::user>("user"), y::field<&KStep::to>("to"), y::field<&KStep::from>("from"),
     y::field<&KStep::owner>("owner"), y::field<&KStep::chmod>("chmod"),
     y::field_with<&KStep::cache, read_list<KCacheMount, read_cache_mount>>("cache")}};

bool read_step(y::Reader& r, const y::Node& n, const y::Loc& at, KStep& out) {
  return y::read_record(r, n, at, kStepDecl, out);
}

constexpr y::RecordDecl<KStage, 15> kStageDecl{
    "struct KStage",
    {y::field<&KStage::base>("base"),
     y::field_with<&KStage::build, read_optional<KBuildContext, read_kbuild>>("build"),
     y::field<&KStage::platform>("platform"), y::field_with<&KStage::args, read_string_map>("args"),
     y::field_with<&KStage::env, read_string_map>("env"), y::field<&KStage::workdir>("workdir"),
     y::field_with<&KStage::steps, read_list<KStep, read_step>>("steps"),
     y::field_with<&KStage::labels, read_string_map>("labels"),
     y::field_with<&KStage::expose, read_optional<KExpose, read_kexpose>>("expose"),
     y::field<&KStage::user>("user"),
     y::field_with<&KStage::entrypoint, read_optional<KCommand, read_kcommand>>("entrypoint"),
     y::field_with<&KStage::cmd, read_optional<KCommand, read_kcommand>>("cmd"),
     y::field_with<&KStage::volumes, read_text_list>("volumes"),
     y::field_with<&KStage::healthcheck, read_optional<KHealthcheck, read_healthcheck>>("healthcheck"),
     y::field<&KStage::stopsignal>("stopsignal")}};

bool read_stage(y::Reader& r, const y::Node& n, const y::Loc& at, KStage& out) {
  return y::read_record(r, n, at, kStageDecl, out);
}

bool read_stage_map(y::Reader& r, const y::Node& n, const y::Loc& at, std::optional<KStageMap>& out) {
  if (n.is_plain_null()) {
    out.reset();
    return true;
  }
  if (!n.is_mapping()) return r.fail(at, n, y::invalid_type(n, "a map"));
  KStageMap stages;
  for (const auto& [k, v] : n.entries) {
    if (!k->is_scalar()) return r.fail(at, *k, y::invalid_type(*k, "a string"));
    KStage stage;
    if (!read_stage(r, *v, at.key(k->text), stage)) return false;
    auto it = std::find_if(stages.begin(), stages.end(), [&](const auto& s) { return s.first == k->text; });
    if (it != stages.end())
      it->second = std::move(stage);
    else
      stages.emplace_back(k->text, std::move(stage));
  }
  out = std::move(stages);
  return true;
}

constexpr y::RecordDecl<KImage, 19> kImageDecl{
    "struct KImage",
    {y::field<&KImage::version>("version"), y::field<&KImage::runtime>("runtime"),
     y::field<&KImage::base>("base"),
     y::field_with<&KImage::build, read_optional<KBuildContext, read_kbuild>>("build"),
     y::field_with<&KImage::steps, read_list<KStep, read_step>>("steps"),
     y::field<&KImage::platform>("platform"), y::field_with<&KImage::stages, read_stage_map>("stages"),
     y::field_with<&KImage::wasm, read_optional<KWasmConfig, read_wasm>>("wasm"),
     y::field_with<&KImage::env, read_string_map>("env"), y::field<&KImage::workdir>("workdir"),
     y::field_with<&KImage::expose, read_optional<KExpose, read_kexpose>>("expose"),
     y::field_with<&KImage::cmd, read_optional<KCommand, read_kcommand>>("cmd"),
     y::field_with<&KImage::entrypoint, read_optional<KCommand, read_kcommand>>("entrypoint"),
     y::field<&KImage::user>("user"), y::field_with<&KImage::labels, read_string_map>("labels"),
     y::field_with<&KImage::volumes, read_text_list>("volumes"),
     y::field_with<&KImage::healthcheck, read_optional<KHealthcheck, read_healthcheck>>("healthcheck"),
     y::field<&KImage::stopsignal>("stopsignal"), y::field_with<&KImage::args, read_string_map>("args")}};

std::string join(const std::vector<std::string_view>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

core::Status validate_kimage_step(const KStep& step, std::size_t position,
                                  const std::optional<std::string>& stage) {
  const std::string label = stage ? "stage '" + *stage + "', step " + std::to_string(position + 1)
                                  : "step " + std::to_string(position + 1);
  std::vector<std::string_view> kinds;
  if (step.run) kinds.push_back("run");
  if (step.copy) kinds.push_back("copy");
  if (step.add) kinds.push_back("add");
  if (step.env) kinds.push_back("env");
  if (step.workdir) kinds.push_back("workdir");
  if (step.user) kinds.push_back("user");
  auto fail = [](std::string text) { return build_error::kimagefile_validation(text); };
  if (kinds.empty())
    return fail(label +
                ": step must have exactly one instruction type (run, copy, add, env, workdir, user), but none "
                "were found");
  if (kinds.size() > 1)
    return fail(label + ": step must have exactly one instruction type, but multiple were found: " + join(kinds));
  const std::string kind(kinds.front());
  if (kind == "copy" || kind == "add") {
    if (!step.to) return fail(label + ": '" + kind + "' step must have a 'to' field");
    if (!step.cache.empty()) return fail(label + ": 'cache' is only valid on 'run' steps, not '" + kind + "'");
    return core::ok();
  }
  if (kind != "run" && !step.cache.empty())
    return fail(label + ": 'cache' is only valid on 'run' steps, not '" + kind + "'");
  if (step.from) return fail(label + ": 'from' is only valid on 'copy'/'add' steps, not '" + kind + "'");
  if (step.owner) return fail(label + ": 'owner' is only valid on 'copy'/'add' steps, not '" + kind + "'");
  if (step.chmod) return fail(label + ": 'chmod' is only valid on 'copy'/'add' steps, not '" + kind + "'");
  return core::ok();
}

core::Result<KImage> parse_kimagefile(std::string_view text) {
  auto read = y::read_document<KImage>(text, [](y::Reader& r, const y::Node& n, const y::Loc& at, KImage& out) {
    return y::read_record(r, n, at, kImageDecl, out);
  });
  if (!read) return build_error::kimagefile_parse(read.error().flat());
  KImage image = std::move(*read);
  auto fail = [](std::string text) { return build_error::kimagefile_validation(text); };

  if (image.version && *image.version != "1")
    return fail("unsupported version '" + *image.version + "', only version \"1\" is supported");

  std::vector<std::string_view> sources;
  if (image.runtime) sources.push_back("runtime");
  if (image.wasm) sources.push_back("wasm");
  if (image.stages) sources.push_back("stages");
  if (image.base) sources.push_back("base");
  if (image.build) sources.push_back("build");
  const std::string exactly = "exactly one of 'runtime', 'wasm', 'stages', 'base', or 'build' must be set, but ";
  if (sources.empty()) return fail(exactly + "none were found");
  if (sources.size() > 1) return fail(exactly + "multiple were found: " + join(sources));

  if (image.base || image.build) {
    for (std::size_t i = 0; i < image.steps.size(); ++i) {
      auto st = validate_kimage_step(image.steps[i], i, std::nullopt);
      if (!st) return std::move(st).error();
    }
  }
  if (image.stages) {
    for (const auto& [name, stage] : *image.stages) {
      if (!stage.base && !stage.build)
        return fail("stage '" + name + "': exactly one of 'base' or 'build' must be set, but neither was found");
      if (stage.base && stage.build)
        return fail("stage '" + name + "': 'base' and 'build' are mutually exclusive, but both were set");
      for (std::size_t i = 0; i < stage.steps.size(); ++i) {
        auto st = validate_kimage_step(stage.steps[i], i, name);
        if (!st) return std::move(st).error();
      }
    }
  }
  return image;
}

}  // namespace korvan::builder
