#include "builder/src/dockerfile/model.hpp"

#include <algorithm>
#include <array>

#include "builder/src/error.hpp"
#include "core/src/json_reader.hpp"
#include "core/src/utf8.hpp"

namespace korvan::builder {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Code points shown escaped beyond the ASCII controls: C1 controls, the common
// combining-mark blocks, invisible format characters, separators and
// non-characters. The list is deliberately small; it keeps texts that would
// render invisibly or reorder the line readable.
bool needs_unicode_escape(char32_t cp) {
  if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) return true;
  if (cp == 0xad) return true;                                   // soft hyphen
  if (cp >= 0x300 && cp <= 0x36f) return true;                   // combining diacritical marks
  if (cp >= 0x1ab0 && cp <= 0x1aff) return true;                 // combining marks extended
  if (cp >= 0x1dc0 && cp <= 0x1dff) return true;                 // combining marks supplement
  if (cp >= 0x200b && cp <= 0x200f) return true;                 // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202e) return true;                 // separators, embeddings
  if (cp >= 0x2060 && cp <= 0x206f) return true;                 // invisible operators
  if (cp >= 0x20d0 && cp <= 0x20ff) return true;                 // combining marks for symbols
  if (cp >= 0xfe00 && cp <= 0xfe0f) return true;                 // variation selectors
  if (cp >= 0xfe20 && cp <= 0xfe2f) return true;                 // combining half marks
  if (cp == 0xfeff || cp == 0xfffe || cp == 0xffff) return true;  // BOM, non-characters
  if (cp >= 0xd800 && cp <= 0xdfff) return true;
  return false;
}

void append_hex(std::string& out, std::uint32_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string rev;
  do {
    rev.push_back(kDigits[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  out.append(rev.rbegin(), rev.rend());
}

template <class T>
std::string opt_text(const std::optional<T>& v) {
  if (!v) return "None";
  return "Some(" + debug_text(*v) + ")";
}
std::string opt_number(const std::optional<std::uint64_t>& v) {
  if (!v) return "None";
  return "Some(" + std::to_string(*v) + ")";
}
std::string bool_text(bool b) { return b ? "true" : "false"; }

std::string record(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [key, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += key;
    out += ": ";
    out += value;
  }
  out += " }";
  return out;
}

std::string wrap(std::string_view name, const std::string& payload) { return std::string(name) + "(" + payload + ")"; }

}  // namespace

// ---------------------------------------------------------------------------
// Debug texts

std::string debug_text(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = core::decode_utf8_lossy(text, pos);
    switch (cp) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_unicode_escape(cp)) {
      out += "\\u{";
      append_hex(out, static_cast<std::uint32_t>(cp));
      out += "}";
    } else {
      core::append_utf8(out, cp);
    }
  }
  out += "\"";
  return out;
}

std::string debug_text(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out += ", ";
    out += debug_text(std::string_view(list[i]));
  }
  out += "]";
  return out;
}

std::string debug_text(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    out += debug_text(std::string_view(k));
    out += ": ";
    out += debug_text(std::string_view(v));
  }
  out += "}";
  return out;
}

std::string debug_text(core::Duration d) { return core::debug_duration(d); }

std::string debug_text(ExposeProtocol p) { return p == ExposeProtocol::Tcp ? "Tcp" : "Udp"; }

std::string debug_text(NetworkMode m) {
  switch (m) {
    case NetworkMode::Default: return "Default";
    case NetworkMode::None: return "None";
    case NetworkMode::Host: return "Host";
  }
  return "Default";
}

std::string debug_text(SecurityMode m) { return m == SecurityMode::Sandbox ? "Sandbox" : "Insecure"; }

std::string debug_text(CacheSharing s) {
  switch (s) {
    case CacheSharing::Locked: return "Locked";
    case CacheSharing::Shared: return "Shared";
    case CacheSharing::Private: return "Private";
  }
  return "Locked";
}

std::string debug_text(const ShellOrExec& c) {
  if (c.is_shell()) return wrap("Shell", debug_text(std::string_view(c.shell_text())));
  return wrap("Exec", debug_text(c.exec_args()));
}

std::string debug_text(const RunMount& m) {
  struct Visitor {
    std::string operator()(const BindMount& b) const {
      return record("Bind", {{"target", debug_text(std::string_view(b.target))},
                             {"source", opt_text(b.source)},
                             {"from", opt_text(b.from)},
                             {"readonly", bool_text(b.readonly)}});
    }
    std::string operator()(const CacheMount& c) const {
      return record("Cache", {{"target", debug_text(std::string_view(c.target))},
                              {"id", opt_text(c.id)},
                              {"sharing", debug_text(c.sharing)},
                              {"readonly", bool_text(c.readonly)}});
    }
    std::string operator()(const TmpfsMount& t) const {
      return record("Tmpfs", {{"target", debug_text(std::string_view(t.target))}, {"size", opt_number(t.size)}});
    }
    std::string operator()(const SecretMount& s) const {
      return record("Secret", {{"target", debug_text(std::string_view(s.target))},
                               {"id", debug_text(std::string_view(s.id))},
                               {"required", bool_text(s.required)}});
    }
    std::string operator()(const SshMount& s) const {
      return record("Ssh", {{"target", debug_text(std::string_view(s.target))},
                            {"id", opt_text(s.id)},
                            {"required", bool_text(s.required)}});
    }
  };
  return std::visit(Visitor{}, m);
}

std::string debug_text(const RunInstruction& r) {
  std::string mounts = "[";
  for (std::size_t i = 0; i < r.mounts.size(); ++i) {
    if (i != 0) mounts += ", ";
    mounts += debug_text(r.mounts[i]);
  }
  mounts += "]";
  std::string out = record("RunInstruction", {{"command", debug_text(r.command)},
                                              {"mounts", mounts},
                                              {"network", opt_text(r.network)},
                                              {"security", opt_text(r.security)}});
  if (!r.build_args.empty()) {
    // Inserted before the closing " }".
    std::string args = "[";
    for (std::size_t i = 0; i < r.build_args.size(); ++i) {
      if (i != 0) args += ", ";
      // Build arguments may carry secrets: only their names are shown.
      args += debug_text(std::string_view(r.build_args[i].first + "=" + std::string(kHiddenValue)));
    }
    args += "]";
    out.insert(out.size() - 2, ", build_args: " + args);
  }
  return out;
}

std::string debug_text(const CopyInstruction& c) {
  return record("CopyInstruction", {{"sources", debug_text(c.sources)},
                                    {"destination", debug_text(std::string_view(c.destination))},
                                    {"from", opt_text(c.from)},
                                    {"chown", opt_text(c.chown)},
                                    {"chmod", opt_text(c.chmod)},
                                    {"link", bool_text(c.link)},
                                    {"exclude", debug_text(c.exclude)}});
}

std::string debug_text(const AddInstruction& a) {
  return record("AddInstruction", {{"sources", debug_text(a.sources)},
                                   {"destination", debug_text(std::string_view(a.destination))},
                                   {"chown", opt_text(a.chown)},
                                   {"chmod", opt_text(a.chmod)},
                                   {"link", bool_text(a.link)},
                                   {"checksum", opt_text(a.checksum)},
                                   {"keep_git_dir", bool_text(a.keep_git_dir)}});
}

std::vector<std::string> EnvInstruction::names_in_order() const {
  std::vector<std::string> out;
  for (const auto& name : order)
    if (vars.count(name) && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  for (const auto& entry : vars)
    if (std::find(out.begin(), out.end(), entry.first) == out.end()) out.push_back(entry.first);
  return out;
}

std::string debug_text(const EnvInstruction& e) { return record("EnvInstruction", {{"vars", debug_text(e.vars)}}); }

std::string debug_text(const ExposeInstruction& e) {
  return record("ExposeInstruction", {{"port", std::to_string(e.port)}, {"protocol", debug_text(e.protocol)}});
}

std::string debug_text(const ArgInstruction& a) {
  return record("ArgInstruction",
                {{"name", debug_text(std::string_view(a.name))}, {"default", opt_text(a.default_value)}});
}

std::string debug_text(const HealthcheckInstruction& h) {
  if (h.is_none()) return "None";
  const HealthCheck& c = *h.check;
  return record("Check", {{"command", debug_text(c.command)},
                          {"interval", opt_text(c.interval)},
                          {"timeout", opt_text(c.timeout)},
                          {"start_period", opt_text(c.start_period)},
                          {"start_interval", opt_text(c.start_interval)},
                          {"retries", opt_number(c.retries ? std::optional<std::uint64_t>(*c.retries) : std::nullopt)}});
}

std::string debug_text(const ImageRef& r) {
  switch (r.kind) {
    case ImageRef::Kind::Scratch: return "Scratch";
    case ImageRef::Kind::Stage: return wrap("Stage", debug_text(std::string_view(r.image)));
    case ImageRef::Kind::Registry:
      return record("Registry",
                    {{"image", debug_text(std::string_view(r.image))}, {"tag", opt_text(r.tag)}, {"digest", opt_text(r.digest)}});
  }
  return "Scratch";
}

std::string debug_text(const Instruction& i) {
  using K = InstructionKind;
  switch (i.kind()) {
    case K::Run: return wrap("Run", debug_text(i.get<K::Run>()));
    case K::Copy: return wrap("Copy", debug_text(i.get<K::Copy>()));
    case K::Add: return wrap("Add", debug_text(i.get<K::Add>()));
    case K::Env: return wrap("Env", debug_text(i.get<K::Env>()));
    case K::Workdir: return wrap("Workdir", debug_text(std::string_view(i.get<K::Workdir>())));
    case K::Expose: return wrap("Expose", debug_text(i.get<K::Expose>()));
    case K::Label: return wrap("Label", debug_text(i.get<K::Label>()));
    case K::User: return wrap("User", debug_text(std::string_view(i.get<K::User>())));
    case K::Entrypoint: return wrap("Entrypoint", debug_text(i.get<K::Entrypoint>()));
    case K::Cmd: return wrap("Cmd", debug_text(i.get<K::Cmd>()));
    case K::Volume: return wrap("Volume", debug_text(i.get<K::Volume>()));
    case K::Shell: return wrap("Shell", debug_text(i.get<K::Shell>()));
    case K::Arg: return wrap("Arg", debug_text(i.get<K::Arg>()));
    case K::Stopsignal: return wrap("Stopsignal", debug_text(std::string_view(i.get<K::Stopsignal>())));
    case K::Healthcheck: return wrap("Healthcheck", debug_text(i.get<K::Healthcheck>()));
    case K::Onbuild: return wrap("Onbuild", debug_text(i.get<K::Onbuild>().get()));
  }
  return {};
}

std::string_view keyword(InstructionKind kind) {
  static constexpr std::array<std::string_view, 16> kKeywords = {
      "RUN", "COPY", "ADD", "ENV", "WORKDIR", "EXPOSE", "LABEL", "USER", "ENTRYPOINT", "CMD", "VOLUME", "SHELL",
      "ARG", "STOPSIGNAL", "HEALTHCHECK", "ONBUILD"};
  return kKeywords[static_cast<std::size_t>(kind)];
}

// ---------------------------------------------------------------------------
// Nested instruction

NestedInstruction::NestedInstruction(Instruction inner) : inner_(std::make_unique<Instruction>(std::move(inner))) {}
NestedInstruction::NestedInstruction(const NestedInstruction& other)
    : inner_(std::make_unique<Instruction>(*other.inner_)) {}
NestedInstruction& NestedInstruction::operator=(const NestedInstruction& other) {
  if (this != &other) inner_ = std::make_unique<Instruction>(*other.inner_);
  return *this;
}
NestedInstruction::~NestedInstruction() = default;
bool NestedInstruction::operator==(const NestedInstruction& other) const { return *inner_ == *other.inner_; }

// ---------------------------------------------------------------------------
// Mounts, EXPOSE, VOLUME

std::string to_mount_arg(const RunMount& mount) {
  struct Visitor {
    std::string operator()(const BindMount& b) const {
      std::string out = "type=bind,target=" + b.target;
      if (b.source) out += ",source=" + *b.source;
      if (b.from) out += ",from=" + *b.from;
      if (b.readonly) out += ",ro";
      return out;
    }
    std::string operator()(const CacheMount& c) const {
      std::string out = "type=cache,target=" + c.target;
      if (c.id) out += ",id=" + *c.id;
      if (c.sharing == CacheSharing::Shared) out += ",sharing=shared";
      if (c.sharing == CacheSharing::Private) out += ",sharing=private";
      if (c.readonly) out += ",ro";
      return out;
    }
    std::string operator()(const TmpfsMount& t) const {
      std::string out = "type=tmpfs,target=" + t.target;
      if (t.size) out += ",tmpfs-size=" + std::to_string(*t.size);
      return out;
    }
    std::string operator()(const SecretMount& s) const {
      std::string out = "type=secret,id=" + s.id;
      if (!s.target.empty()) out += ",target=" + s.target;
      if (s.required) out += ",required";
      return out;
    }
    std::string operator()(const SshMount& s) const {
      std::string out = "type=ssh";
      if (s.id) out += ",id=" + *s.id;
      if (!s.target.empty()) out += ",target=" + s.target;
      if (s.required) out += ",required";
      return out;
    }
  };
  return std::visit(Visitor{}, mount);
}

core::Result<ExposeInstruction> ExposeInstruction::from_argument(std::string_view argument) {
  std::string_view port_part = argument;
  std::optional<std::string_view> protocol_part;
  if (auto slash = argument.find('/'); slash != std::string_view::npos) {
    port_part = argument.substr(0, slash);
    protocol_part = argument.substr(slash + 1);
  }
  ExposeInstruction out;
  if (protocol_part && protocol_part->size() == 3) {
    std::string lower(*protocol_part);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "udp") out.protocol = ExposeProtocol::Udp;
  }
  std::string_view digits = trim(port_part);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool ok = !digits.empty();
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok) return build_error::invalid_instruction("EXPOSE", "Invalid port number: " + std::string(port_part));
  out.port = static_cast<std::uint16_t>(value);
  return out;
}

std::vector<std::string> parse_volume_argument(std::string_view argument) {
  std::string_view trimmed = trim(argument);
  if (!trimmed.empty() && trimmed.front() == '[') {
    auto parsed = core::json_parse(argument);
    bool all_strings = parsed.has_value() && parsed->kind() == core::JsonValue::Kind::Array;
    std::vector<std::string> paths;
    if (all_strings) {
      for (const auto& item : parsed->as_array()) {
        if (item.kind() != core::JsonValue::Kind::String) {
          all_strings = false;
          break;
        }
        paths.push_back(item.as_string());
      }
    }
    if (all_strings) return paths;
    return {std::string(argument)};
  }
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < argument.size()) {
    while (i < argument.size() && is_space(argument[i])) ++i;
    std::size_t start = i;
    while (i < argument.size() && !is_space(argument[i])) ++i;
    if (i > start) words.emplace_back(argument.substr(start, i - start));
  }
  return words;
}

// ---------------------------------------------------------------------------
// Image references and stages

ImageRef ImageRef::parse(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() == 7) {
    std::string lower(t);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "scratch") return scratch();
  }
  if (auto at = t.rfind('@'); at != std::string_view::npos)
    return registry(std::string(t.substr(0, at)), std::nullopt, std::string(t.substr(at + 1)));
  if (auto colon = t.rfind(':'); colon != std::string_view::npos) {
    std::string_view after = t.substr(colon + 1);
    if (after.find('/') == std::string_view::npos)
      return registry(std::string(t.substr(0, colon)), std::string(after));
  }
  return registry(std::string(t));
}

std::string ImageRef::reference_text() const {
  switch (kind) {
    case Kind::Scratch: return "scratch";
    case Kind::Stage: return image;
    case Kind::Registry: break;
  }
  std::string out = image;
  if (tag) out += ":" + *tag;
  if (digest) out += "@" + *digest;
  return out;
}

ImageRef ImageRef::qualify() const {
  if (kind != Kind::Registry) return *this;
  ImageRef out = *this;
  std::string_view name = image;
  std::size_t slash = name.find('/');
  std::string_view first = name.substr(0, slash);
  if (first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos || first == "localhost")
    return out;
  if (slash == std::string_view::npos)
    out.image = std::string(kDefaultRegistryHost) + "/library/" + image;
  else
    out.image = std::string(kDefaultRegistryHost) + "/" + image;
  return out;
}

std::string Stage::identifier() const { return name ? *name : std::to_string(index); }

std::string image_name_component(std::string_view text, std::size_t index) {
  // A repository path component is lower-case letters and digits joined by
  // ".", "_", "__" or runs of "-"; mapping every other run to one "-" and
  // dropping separators at the ends always yields one.
  std::string id;
  bool pending_separator = false;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      pending_separator = true;
      continue;
    }
    if (pending_separator && !id.empty()) id.push_back('-');
    pending_separator = false;
    id.push_back(c);
    if (id.size() >= 128) break;  // keeps the whole name far below the 255-byte limit
  }
  // A text of nothing but separators (or non-ASCII) still needs an identity;
  // a text changed on the way gets its index too, so "Build" and "build"
  // (both allowed as stage names) never share one image.
  if (id.empty()) return std::to_string(index);
  if (id != text) id += "-" + std::to_string(index);
  return id;
}

std::string stage_image_name(std::string_view build_id, const Stage& stage) {
  return "korvan-build-" + std::string(build_id) + "-stage-" + image_name_component(stage.identifier(), stage.index);
}

}  // namespace korvan::builder
