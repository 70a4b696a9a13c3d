#pragma once
// The Dockerfile model: the one form every build recipe takes (a Dockerfile, a
// runtime template, a converted KImagefile) before it is translated into
// buildah commands.
//
// Plain data: each value owns its texts and lists, copies are deep, and a
// model is built once by its producer and only read afterwards (a build that
// needs a changed instruction copies it). Texts are kept as the producer gave
// them; the parser substitutes variables only when asked to (parser.hpp).
//
// Every value has a debug text (`debug_text`), the structural rendering that
// build progress shows for each instruction, e.g.
//   Workdir("/app")
//   Expose(ExposeInstruction { port: 8080, protocol: Tcp })
//   Run(RunInstruction { command: Shell("make"), mounts: [], network: None, security: None })

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/duration.hpp"
#include "core/src/error.hpp"

namespace korvan::builder {

// The host put in front of image names that name no registry.
inline constexpr std::string_view kDefaultRegistryHost = "docker.io";

enum class ExposeProtocol { Tcp, Udp };
enum class NetworkMode { Default, None, Host };
enum class SecurityMode { Sandbox, Insecure };
enum class CacheSharing { Locked, Shared, Private };

// The two maps of the model. Ordered by key, so renderings and command lists
// built from them are the same on every run; a later insertion of a key
// replaces the earlier value.
using EnvMap = std::map<std::string, std::string>;
using LabelMap = std::map<std::string, std::string>;

// A command: the shell form (one line, run by the stage's shell) or the exec
// form (program and arguments, run directly).
class ShellOrExec {
 public:
  static ShellOrExec shell(std::string command_line) { return ShellOrExec(Data(std::in_place_index<0>, std::move(command_line))); }
  static ShellOrExec exec(std::vector<std::string> args) { return ShellOrExec(Data(std::in_place_index<1>, std::move(args))); }

  bool is_shell() const { return data_.index() == 0; }
  // Only valid for the form asked for.
  const std::string& shell_text() const { return std::get<0>(data_); }
  const std::vector<std::string>& exec_args() const { return std::get<1>(data_); }

  bool operator==(const ShellOrExec&) const = default;

 private:
  using Data = std::variant<std::string, std::vector<std::string>>;
  explicit ShellOrExec(Data d) : data_(std::move(d)) {}
  Data data_;
};

struct BindMount {
  std::string target;
  std::optional<std::string> source;
  std::optional<std::string> from;  // stage or image that holds the source
  bool readonly = false;
  bool operator==(const BindMount&) const = default;
};
struct CacheMount {
  std::string target;
  std::optional<std::string> id;
  CacheSharing sharing = CacheSharing::Locked;  // Locked: buildah's default, not written
  bool readonly = false;
  bool operator==(const CacheMount&) const = default;
};
struct TmpfsMount {
  std::string target;
  std::optional<std::uint64_t> size;  // bytes
  bool operator==(const TmpfsMount&) const = default;
};
struct SecretMount {
  std::string target;  // empty when not given
  std::string id;
  bool required = false;
  bool operator==(const SecretMount&) const = default;
};
struct SshMount {
  std::string target;  // empty when not given
  std::optional<std::string> id;
  bool required = false;
  bool operator==(const SshMount&) const = default;
};

// One RUN mount, in the kinds' order Bind, Cache, Tmpfs, Secret, Ssh.
using RunMount = std::variant<BindMount, CacheMount, TmpfsMount, SecretMount, SshMount>;

// The value of one buildah "--mount=" option, e.g.
// "type=cache,target=/root/.cache,sharing=shared". Texts are copied as they
// are; the producer (the parser) has already refused targets holding a comma.
std::string to_mount_arg(const RunMount& mount);

struct RunInstruction {
  ShellOrExec command = ShellOrExec::shell("");
  std::vector<RunMount> mounts;
  std::optional<NetworkMode> network;
  std::optional<SecurityMode> security;
  // Build arguments in scope at this RUN, name and value, handed to the
  // command's environment for this step only (not kept in the image). Filled
  // only when the parser substitutes variables; rendered in the debug text
  // only when not empty.
  std::vector<std::pair<std::string, std::string>> build_args;
  bool operator==(const RunInstruction&) const = default;
};

struct CopyInstruction {
  std::vector<std::string> sources;
  std::string destination;
  std::optional<std::string> from;  // stage name, stage index or image
  std::optional<std::string> chown;
  std::optional<std::string> chmod;
  bool link = false;
  std::vector<std::string> exclude;
  bool operator==(const CopyInstruction&) const = default;
};

struct AddInstruction {
  std::vector<std::string> sources;
  std::string destination;
  std::optional<std::string> chown;
  std::optional<std::string> chmod;
  bool link = false;
  std::optional<std::string> checksum;  // expected digest of a remote source
  bool keep_git_dir = false;
  bool operator==(const AddInstruction&) const = default;
};

struct EnvInstruction {
  EnvMap vars;
  // The names in the order the recipe first wrote them, which is the order
  // the image's environment gets them in; names of `vars` not listed here
  // follow in name order. Not part of the value: two instructions with the
  // same variables are equal.
  std::vector<std::string> order;
  // The names of `vars` in the order they are applied.
  std::vector<std::string> names_in_order() const;
  bool operator==(const EnvInstruction& o) const { return vars == o.vars; }
};

struct ExposeInstruction {
  std::uint16_t port = 0;
  ExposeProtocol protocol = ExposeProtocol::Tcp;

  // Reads one EXPOSE argument: "8080", "53/udp", " 80 /tcp". The port part
  // (before the first "/") trimmed, an optional "+" and decimal digits, at
  // most 65535; the protocol is Udp only for "udp" in any case. Fails with
  // InvalidInstruction "EXPOSE" / "Invalid port number: {port part}".
  static core::Result<ExposeInstruction> from_argument(std::string_view argument);
  bool operator==(const ExposeInstruction&) const = default;
};

struct ArgInstruction {
  std::string name;
  std::optional<std::string> default_value;  // shown as `default`
  bool operator==(const ArgInstruction&) const = default;
};

struct HealthCheck {
  ShellOrExec command = ShellOrExec::shell("");
  std::optional<core::Duration> interval;
  std::optional<core::Duration> timeout;
  std::optional<core::Duration> start_period;
  std::optional<core::Duration> start_interval;
  std::optional<std::uint32_t> retries;
  bool operator==(const HealthCheck&) const = default;
};

// HEALTHCHECK: a check, or NONE (switch off an inherited check).
struct HealthcheckInstruction {
  std::optional<HealthCheck> check;  // absent: NONE
  bool is_none() const { return !check.has_value(); }
  bool operator==(const HealthcheckInstruction&) const = default;
};

// The paths of a VOLUME argument: a JSON array of strings when the trimmed
// argument starts with "[" (the whole argument as one path when that is not
// valid JSON), else the white-space separated words. Never fails.
std::vector<std::string> parse_volume_argument(std::string_view argument);

enum class InstructionKind {
  Run, Copy, Add, Env, Workdir, Expose, Label, User, Entrypoint, Cmd, Volume, Shell, Arg, Stopsignal, Healthcheck,
  Onbuild,
};

// The keyword of a kind: "RUN", "COPY", ...
std::string_view keyword(InstructionKind kind);

class Instruction;

// Owns one nested instruction (ONBUILD); copies are deep.
class NestedInstruction {
 public:
  explicit NestedInstruction(Instruction inner);
  NestedInstruction(const NestedInstruction& other);
  NestedInstruction& operator=(const NestedInstruction& other);
  NestedInstruction(NestedInstruction&&) noexcept = default;
  NestedInstruction& operator=(NestedInstruction&&) noexcept = default;
  ~NestedInstruction();
  const Instruction& get() const { return *inner_; }
  bool operator==(const NestedInstruction& other) const;

 private:
  std::unique_ptr<Instruction> inner_;
};

// One instruction: exactly one of the sixteen kinds. Payload types repeat
// (Workdir, User and Stopsignal are all text), so the payload is read by kind:
//   if (i.kind() == InstructionKind::Workdir) use(i.get<InstructionKind::Workdir>());
class Instruction {
 public:
  using Payload = std::variant<RunInstruction, CopyInstruction, AddInstruction, EnvInstruction,
                               std::string,                // Workdir
                               ExposeInstruction, LabelMap,
                               std::string,                // User
                               ShellOrExec,                // Entrypoint
                               ShellOrExec,                // Cmd
                               std::vector<std::string>,   // Volume
                               std::vector<std::string>,   // Shell
                               ArgInstruction,
                               std::string,                // Stopsignal
                               HealthcheckInstruction, NestedInstruction>;

  template <InstructionKind K, class T>
  static Instruction make(T&& payload) {
    return Instruction(Payload(std::in_place_index<static_cast<std::size_t>(K)>, std::forward<T>(payload)));
  }
  static Instruction run(RunInstruction r) { return make<InstructionKind::Run>(std::move(r)); }
  static Instruction copy(CopyInstruction c) { return make<InstructionKind::Copy>(std::move(c)); }
  static Instruction add(AddInstruction a) { return make<InstructionKind::Add>(std::move(a)); }
  static Instruction env(EnvInstruction e) { return make<InstructionKind::Env>(std::move(e)); }
  static Instruction workdir(std::string d) { return make<InstructionKind::Workdir>(std::move(d)); }
  static Instruction expose(ExposeInstruction e) { return make<InstructionKind::Expose>(std::move(e)); }
  static Instruction label(LabelMap l) { return make<InstructionKind::Label>(std::move(l)); }
  static Instruction user(std::string u) { return make<InstructionKind::User>(std::move(u)); }
  static Instruction entrypoint(ShellOrExec c) { return make<InstructionKind::Entrypoint>(std::move(c)); }
  static Instruction cmd(ShellOrExec c) { return make<InstructionKind::Cmd>(std::move(c)); }
  static Instruction volume(std::vector<std::string> v) { return make<InstructionKind::Volume>(std::move(v)); }
  static Instruction shell(std::vector<std::string> s) { return make<InstructionKind::Shell>(std::move(s)); }
  static Instruction arg(ArgInstruction a) { return make<InstructionKind::Arg>(std::move(a)); }
  static Instruction stopsignal(std::string s) { return make<InstructionKind::Stopsignal>(std::move(s)); }
  static Instruction healthcheck(HealthcheckInstruction h) { return make<InstructionKind::Healthcheck>(std::move(h)); }
  static Instruction onbuild(Instruction inner) {
    return make<InstructionKind::Onbuild>(NestedInstruction(std::move(inner)));
  }

  InstructionKind kind() const { return static_cast<InstructionKind>(payload_.index()); }
  template <InstructionKind K>
  const auto& get() const { return std::get<static_cast<std::size_t>(K)>(payload_); }
  template <InstructionKind K>
  auto& get() { return std::get<static_cast<std::size_t>(K)>(payload_); }
  const Payload& payload() const { return payload_; }

  bool operator==(const Instruction&) const = default;

 private:
  explicit Instruction(Payload p) : payload_(std::move(p)) {}
  Payload payload_;
};

// A base image: an image in a registry, an earlier stage by name, or scratch.
struct ImageRef {
  enum class Kind { Registry, Stage, Scratch };
  Kind kind = Kind::Scratch;
  std::string image;               // Registry: the name, possibly with host; Stage: the stage name
  std::optional<std::string> tag;  // Registry only
  std::optional<std::string> digest;

  static ImageRef registry(std::string image, std::optional<std::string> tag = std::nullopt,
                           std::optional<std::string> digest = std::nullopt) {
    return ImageRef{Kind::Registry, std::move(image), std::move(tag), std::move(digest)};
  }
  static ImageRef stage(std::string name) { return ImageRef{Kind::Stage, std::move(name), {}, {}}; }
  static ImageRef scratch() { return ImageRef{}; }

  // Reads a reference: trimmed; "scratch" in any case is Scratch; else split at
  // the last "@" (digest), or at the last ":" when what follows holds no "/"
  // (tag; a colon before a "/" is a registry port). Never gives Stage.
  static ImageRef parse(std::string_view text);
  // "scratch", the stage name, or image[:tag][@digest].
  std::string reference_text() const;
  // A Registry reference with its host made explicit: names whose first
  // component holds "." or ":" or is "localhost" stay; single-component names
  // become "{host}/library/{name}", others "{host}/{name}".
  ImageRef qualify() const;

  bool operator==(const ImageRef&) const = default;
};

struct Stage {
  std::size_t index = 0;  // position in Dockerfile::stages
  std::optional<std::string> name;
  ImageRef base_image;
  std::optional<std::string> platform;  // carried only
  std::vector<Instruction> instructions;

  // The name when there is one, else the index in decimal.
  std::string identifier() const;
  bool operator==(const Stage&) const = default;
};

struct Dockerfile {
  std::vector<ArgInstruction> global_args;  // ARGs before the first FROM
  std::vector<Stage> stages;
  bool operator==(const Dockerfile&) const = default;
};

// One path component of an image name made from `text` (a stage or build
// directive name): lower-cased, every run of characters outside [a-z0-9] one
// "-" (none at the ends), at most 128 bytes; a text changed that way gets
// "-{index}" appended so that "Build" and "build" stay apart, and a text with
// nothing left is the index alone. Every image name korvan makes from a name
// of the recipe goes through this.
std::string image_name_component(std::string_view text, std::size_t index);

// What stands for a hidden value (a build argument's) in every text shown.
inline constexpr std::string_view kHiddenValue = "\u2026";

// The name of the image a stage is committed to between stages:
// "korvan-build-{build_id}-stage-{identifier}". Stage names may be written in
// any case and hold characters an image name cannot, so the identifier is
// lower-cased and every run of characters outside [a-z0-9] becomes one "-"
// (none at the ends), and a name changed that way gets "-{index}" appended so
// that "Build" and "build" stay apart; the result is always a valid reference.
std::string stage_image_name(std::string_view build_id, const Stage& stage);

// Debug texts (see the header comment). Maps render in key order.
std::string debug_text(const Instruction& i);
std::string debug_text(const RunInstruction& r);
std::string debug_text(const CopyInstruction& c);
std::string debug_text(const AddInstruction& a);
std::string debug_text(const EnvInstruction& e);
std::string debug_text(const ExposeInstruction& e);
std::string debug_text(const ArgInstruction& a);
std::string debug_text(const HealthcheckInstruction& h);
std::string debug_text(const ShellOrExec& c);
std::string debug_text(const RunMount& m);
std::string debug_text(const ImageRef& r);
std::string debug_text(ExposeProtocol p);
std::string debug_text(NetworkMode m);
std::string debug_text(SecurityMode m);
std::string debug_text(CacheSharing s);
std::string debug_text(std::string_view text);
std::string debug_text(const std::vector<std::string>& list);
std::string debug_text(const std::map<std::string, std::string>& map);
std::string debug_text(core::Duration d);

// The debug text shown for an instruction in build progress.
inline std::string instruction_debug_text(const Instruction& i) { return debug_text(i); }

}  // namespace korvan::builder
