#include "builder/src/builder.hpp"

#include <boost/asio/this_coro.hpp>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <source_location>
#include <sstream>
#include <utility>

#include "builder/src/buildah/install.hpp"
#include "builder/src/context_sources.hpp"
#include "builder/src/dockerfile/parser.hpp"
#include "builder/src/dockerfile/translate.hpp"
#include "builder/src/error.hpp"
#include "builder/src/kimage/converter.hpp"
#include "builder/src/kimage/reader.hpp"
#include "builder/src/run_mounts.hpp"
#include "core/src/base64.hpp"
#include "core/src/sha256.hpp"
#include "observability/src/log.hpp"

namespace korvan::builder {

namespace fs = std::filesystem;
using core::Task;

namespace {

constexpr std::string_view kTarget = "korvan_builder::builder";

std::uint64_t unix_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return now.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Does the first "/"-separated part of a name name a registry?
bool names_registry(std::string_view image) {
  auto first = image.substr(0, image.find('/'));
  return first.find('.') != std::string_view::npos || first.find(':') != std::string_view::npos ||
         first == "localhost";
}

std::string pull_text(const ImageRef& ref) {
  std::string out = ref.image;
  if (ref.tag) out += ":" + *ref.tag;
  if (ref.digest) out += "@" + *ref.digest;
  if (!ref.tag && !ref.digest) out += ":latest";
  return out;
}

// The text "from" is given for a stage's base.
core::Result<std::string> resolve_base(const ImageRef& ref, const std::map<std::string, std::string>& stage_images,
                                       const std::optional<std::string>& default_registry) {
  switch (ref.kind) {
    case ImageRef::Kind::Scratch: return std::string("scratch");
    case ImageRef::Kind::Stage: {
      auto it = stage_images.find(ref.image);
      if (it == stage_images.end()) return build_error::stage_not_found(ref.image);
      return it->second;
    }
    case ImageRef::Kind::Registry: break;
  }
  if (names_registry(ref.image)) return pull_text(ref.qualify());
  if (default_registry) {
    std::string candidate = *default_registry + "/" + ref.image + ":" + ref.tag.value_or("latest");
    KORVAN_DEBUG(kTarget, "Checking default registry for image: " + candidate);
    return candidate;
  }
  return pull_text(ref.qualify());
}

// A COPY --from naming a built stage reads from that stage's image, its
// relative sources taken against the stage's last working directory.
Instruction rewrite_copy_from(const Instruction& in, const std::map<std::string, std::string>& stage_images,
                              const std::map<std::string, std::string>& stage_workdirs) {
  if (in.kind() != InstructionKind::Copy) return in;
  const auto& copy = in.get<InstructionKind::Copy>();
  if (!copy.from) return in;
  auto image = stage_images.find(*copy.from);
  if (image == stage_images.end()) return in;
  CopyInstruction out = copy;
  out.from = image->second;
  const std::string& dir = stage_workdirs.at(*copy.from);
  for (auto& s : out.sources) {
    if (!s.empty() && s.front() == '/') continue;
    s = dir == "/" ? "/" + s : dir + "/" + s;
  }
  return Instruction::copy(std::move(out));
}

// The instruction with its context sources confined and made absolute; other
// instructions unchanged. `reads_context` tells whether it reads the context.
core::Result<Instruction> confine_to_context(const Instruction& i, const fs::path& context, bool& reads_context) {
  reads_context = false;
  if (i.kind() == InstructionKind::Copy && !i.get<InstructionKind::Copy>().from) {
    reads_context = true;
    CopyInstruction copy = i.get<InstructionKind::Copy>();
    auto sources = confine_sources(copy.sources, context);
    if (!sources) return std::move(sources).error();
    copy.sources = std::move(*sources);
    return Instruction::copy(std::move(copy));
  }
  if (i.kind() == InstructionKind::Add) {
    reads_context = true;
    AddInstruction add = i.get<InstructionKind::Add>();
    auto sources = confine_sources(add.sources, context);
    if (!sources) return std::move(sources).error();
    add.sources = std::move(*sources);
    return Instruction::add(std::move(add));
  }
  return i;
}

// The bind mounts of a RUN that read an image (a built stage's or any
// other): each source resolved inside that image's root, seen through a
// working container of ours mounted for the purpose and removed again, so
// that buildah's own mount of the image follows no link out of it. A
// stage's name becomes its image. The working containers are named from
// `name_base` and listed in `containers` while they exist.
Task<core::Result<RunInstruction>> resolve_image_sources(const BuildahExecutor& ex, RunInstruction run,
                                                         const std::map<std::string, std::string>& stage_images,
                                                         std::string name_base, std::vector<std::string>* containers) {
  std::map<std::string, std::string> roots;  // image -> mount point of its working container
  std::vector<std::string> made;
  std::optional<core::Error> failed;
  for (auto& mount : run.mounts) {
    auto* bind = std::get_if<BindMount>(&mount);
    if (!bind || !bind->from) continue;
    if (auto image = stage_images.find(*bind->from); image != stage_images.end()) bind->from = image->second;
    const std::string source = bind->source.value_or("/");
    const fs::path rel = fs::path(source).relative_path().lexically_normal();
    if (!rel.empty() && *rel.begin() == "..") {
      failed = build_error::path_escape(source);
      break;
    }
    if (!roots.contains(*bind->from)) {
      const std::string name = name_base + std::to_string(made.size());
      BuildahCommand from = BuildahCommand::make("from");
      from.args.insert(from.args.end(), {"--name", name, *bind->from});
      containers->push_back(name);
      made.push_back(name);
      auto created = co_await ex.execute_checked(from);
      if (!created) {
        failed = std::move(created).error();
        break;
      }
      BuildahCommand mount_cmd = BuildahCommand::make("mount");
      mount_cmd.args.push_back(name);
      auto mounted = co_await ex.execute_checked(mount_cmd);
      if (!mounted) {
        failed = std::move(mounted).error();
        break;
      }
      roots.insert_or_assign(*bind->from, trim_text(mounted->stdout_text));
    }
    auto resolved = resolve_in_root(roots.at(*bind->from), source);
    if (!resolved) {
      failed = std::move(resolved).error();
      break;
    }
    bind->source = std::move(*resolved);
  }
  for (const auto& name : made) {
    (void)co_await ex.execute(BuildahCommand::rm(name));
    std::erase(*containers, name);
  }
  if (failed) co_return std::move(*failed);
  co_return run;
}

// The PATH a build gives an image whose base sets none.
constexpr std::string_view kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// An empty directory of ours, copied to create a WORKDIR in the image
// (buildah copy makes the missing directories, owned by the user given, and
// leaves existing ones alone, also in an image without a shell); removed
// when this goes.
class EmptyDir {
 public:
  EmptyDir() = default;
  EmptyDir(const EmptyDir&) = delete;
  EmptyDir& operator=(const EmptyDir&) = delete;
  ~EmptyDir() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  core::Result<fs::path> path() {
    if (!path_.empty()) return path_;
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvan-workdir-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return core::Error::from_errno(errno, "Failed to create an empty directory");
    path_ = buf.data();
    return path_;
  }

 private:
  fs::path path_;
};

// A 0600 auth file for one push, removed when this goes.
class TempAuthFile {
 public:
  static core::Result<TempAuthFile> create(std::string_view registry, const RegistryAuth& auth) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvan-auth-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return core::Error::from_errno(errno, "Failed to create registry auth directory");
    TempAuthFile f;
    f.dir_ = buf.data();
    f.path_ = f.dir_ / "auth.json";
    int fd = ::open(f.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return core::Error::from_errno(errno, "Failed to create registry auth file");
    const std::string body = "{\"auths\":{\"" + std::string(registry) + "\":{\"auth\":\"" +
                             core::base64_encode(auth.username + ":" + auth.password.expose()) + "\"}}}";
    bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ::close(fd);
    if (!ok) return core::Error::from_errno(errno, "Failed to write registry auth file");
    return f;
  }
  TempAuthFile(TempAuthFile&& o) noexcept : dir_(std::exchange(o.dir_, {})), path_(std::move(o.path_)) {}
  TempAuthFile& operator=(TempAuthFile&&) = delete;
  ~TempAuthFile() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  TempAuthFile() = default;
  fs::path dir_;
  fs::path path_;
};

std::string registry_of(std::string_view tag) {
  if (names_registry(tag)) return std::string(tag.substr(0, tag.find('/')));
  return std::string(kDefaultRegistryHost);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  auto d = std::chrono::steady_clock::now() - started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The OCI image format has no place for a health check or a shell, and
// buildah drops them there: a stage whose configuration carries a check,
// inherited from its base or its own, or that sets a SHELL, is committed in
// the docker format unless the caller chose one.
std::optional<std::string> commit_format(const Stage& stage, bool base_has_healthcheck,
                                         const std::optional<std::string>& format) {
  if (format) return format;
  if (base_has_healthcheck) return std::string("docker");
  for (const auto& i : stage.instructions)
    if (i.kind() == InstructionKind::Healthcheck || i.kind() == InstructionKind::Shell) return std::string("docker");
  return std::nullopt;
}

// What the build needs of a working container's configuration: its
// environment ("NAME=VALUE" entries) and whether it carries a health check.
struct ContainerConfig {
  std::vector<std::string> env;
  bool healthcheck = false;
  std::string working_dir;
  std::string user;

  bool has_env(std::string_view name) const {
    for (const auto& e : env)
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return true;
    return false;
  }
  EnvMap env_map() const {
    EnvMap out;
    for (const auto& e : env)
      if (auto eq = e.find('='); eq != std::string::npos && eq > 0) out[e.substr(0, eq)] = e.substr(eq + 1);
    return out;
  }
};

// "buildah inspect" of a container, its fields separated by NUL bytes
// (environment values may hold line feeds).
BuildahCommand inspect_command(const std::string& container) {
  BuildahCommand c = BuildahCommand::make("inspect");
  c.args.push_back("--type");
  c.args.push_back("container");
  c.args.push_back("--format");
  c.args.push_back(
      "{{range .OCIv1.Config.Env}}{{.}}{{\"\\x00\"}}{{end}}{{\"\\x01\"}}"
      "{{if .Docker.Config}}{{if .Docker.Config.Healthcheck}}{{range .Docker.Config.Healthcheck.Test}}"
      "{{.}}{{\"\\x00\"}}{{end}}{{end}}{{end}}{{\"\\x01\"}}"
      "{{.OCIv1.Config.WorkingDir}}{{\"\\x01\"}}{{.OCIv1.Config.User}}");
  c.args.push_back(container);
  return c;
}

ContainerConfig parse_container_config(std::string_view text) {
  ContainerConfig out;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto end = text.find('\x01', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  parts.resize(std::max<std::size_t>(parts.size(), 4));
  std::string_view env = parts[0];
  std::string_view check = parts[1];
  out.working_dir = trim_text(parts[2]);
  out.user = trim_text(parts[3]);
  for (std::size_t start = 0; start < env.size();) {
    auto end = env.find('\0', start);
    if (end == std::string_view::npos) end = env.size();
    if (end > start) out.env.emplace_back(env.substr(start, end - start));
    start = end + 1;
  }
  // A check of "NONE" switches an inherited one off.
  std::string_view first = check.substr(0, check.find('\0'));
  out.healthcheck = !first.empty() && first != "NONE";
  return out;
}

// Working containers are named "korvan-build-ctr-{context}-{pid}-{build id}-
// {stage position}", {context} being a digest of the context directory, so
// that a later build of the same context finds what a killed one left.
std::string working_container_prefix(const fs::path& context) {
  std::error_code ec;
  const std::string dir = fs::weakly_canonical(fs::absolute(context, ec), ec).string();
  core::Sha256 h;
  h.update(reinterpret_cast<const std::uint8_t*>(dir.data()), dir.size());
  auto digest = h.finish();
  return "korvan-build-ctr-" + core::to_hex(std::span<const std::uint8_t>(digest.data(), 4)) + "-";
}

// Is the process that owns a working container (the pid in its name) gone?
bool owner_gone(std::string_view rest) {
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || p != rest.data() + dash || pid <= 0) return false;
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

BuildahCommand list_containers_command() {
  BuildahCommand c = BuildahCommand::make("containers");
  c.args.push_back("--format");
  c.args.push_back("{{.ContainerName}}");
  return c;
}

BuildahCommand rmi_command(std::string image) {
  BuildahCommand rmi = BuildahCommand::make("rmi");
  rmi.args.push_back(std::move(image));
  return rmi;
}

// A coroutine cannot keep its span entered across a suspension, so each
// event enters the builder's span (when there is one) on its own.
void log_info(const obs::Span* span, std::string message) {
  std::optional<obs::Span::Entered> entered;
  if (span) entered.emplace(span->enter());
  KORVAN_INFO(kTarget, message);
}
void log_debug(const obs::Span* span, std::string message) {
  std::optional<obs::Span::Entered> entered;
  if (span) entered.emplace(span->enter());
  KORVAN_DEBUG(kTarget, message);
}

// `f()` with `span` entered (when there is one): for synchronous work of a
// coroutine that logs, such as reading a recipe.
template <class F>
auto in_span(const obs::Span* span, F&& f) {
  std::optional<obs::Span::Entered> entered;
  if (span) entered.emplace(span->enter());
  return std::forward<F>(f)();
}

// A span of the builder's, opened inside `parent` when there is one.
obs::Span open_span(const obs::Span* parent, std::string_view name, const fs::path& context,
                    std::source_location where = std::source_location::current()) {
  std::optional<obs::Span::Entered> entered;
  if (parent) entered.emplace(parent->enter());
  return obs::Span(obs::Level::Info, kTarget, name, {{"context", context.string()}}, where);
}

}  // namespace

// ---- free functions ---------------------------------------------------------

std::string join_workdir(const std::string& current, const std::string& dir) {
  const fs::path joined = !dir.empty() && dir.front() == '/' ? fs::path(dir) : fs::path("/") / current / dir;
  // Normal form: no ".", no "..", one "/" between names; a ".." at the root
  // stays there, as the kernel takes it.
  std::string out = joined.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string generate_build_id() {
  static std::atomic<std::uint64_t> counter{0};
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  unsigned __int128 ns = nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos);
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  std::uint64_t n = counter.fetch_add(1);
  std::uint8_t bytes[28];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(ns >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[20 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  core::Sha256 h;
  h.update(bytes, sizeof bytes);
  auto digest = h.finish();
  return core::to_hex(std::span<const std::uint8_t>(digest.data(), 6));
}

bool stage_matches_target(const Stage& stage, std::string_view target) {
  if (stage.name && *stage.name == target) return true;
  std::string_view digits = target;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && v == stage.index;
}

core::Result<std::vector<const Stage*>> select_target_stages(const std::optional<std::string>& target,
                                                             const Dockerfile& dockerfile) {
  std::vector<const Stage*> out;
  if (!target) {
    for (const auto& s : dockerfile.stages) out.push_back(&s);
    return out;
  }
  auto it = std::find_if(dockerfile.stages.begin(), dockerfile.stages.end(),
                         [&](const Stage& s) { return stage_matches_target(s, *target); });
  if (it == dockerfile.stages.end()) return build_error::stage_not_found(*target);
  for (const auto& s : dockerfile.stages) {
    out.push_back(&s);
    if (s.index == it->index) break;
  }
  return out;
}

std::string default_image_name(const std::optional<std::string>& name) {
  if (name) return *name;
  return "korvan-build:" + std::to_string(unix_seconds());
}

// ---- ImageBuilder -------------------------------------------------------------

ImageBuilder::ImageBuilder(fs::path context, BuildahExecutor executor)
    : context_(std::move(context)), executor_(std::move(executor)) {}

ImageBuilder ImageBuilder::with_executor(fs::path context, BuildahExecutor executor) {
  return ImageBuilder(std::move(context), std::move(executor));
}

Task<core::Result<ImageBuilder>> ImageBuilder::create(fs::path context, const obs::Span* parent) {
  obs::Span span = open_span(parent, "new", context);
  std::error_code ec;
  if (!fs::exists(context, ec))
    co_return build_error::context_read(context, not_found_io("Build context directory not found"));
  auto installer = BuildahInstaller::create();
  auto found = co_await installer.locate();
  if (auto* e = std::get_if<BuildahInstallError>(&found)) co_return build_error::buildah_not_found(e->message());
  auto& inst = std::get<BuildahInstallation>(found);
  log_debug(&span, "Created ImageBuilder for context: " + context.string());
  co_return ImageBuilder(std::move(context), BuildahExecutor(inst.path));
}

ImageBuilder ImageBuilder::dockerfile(fs::path p) && {
  options_.dockerfile = std::move(p);
  return std::move(*this);
}
ImageBuilder ImageBuilder::kimagefile(fs::path p) && {
  options_.kimagefile = std::move(p);
  return std::move(*this);
}
ImageBuilder ImageBuilder::runtime(RuntimeTemplate t) && {
  options_.runtime = t;
  return std::move(*this);
}
ImageBuilder ImageBuilder::tag(std::string t) && {
  options_.tags.push_back(std::move(t));
  return std::move(*this);
}
ImageBuilder ImageBuilder::build_args(const std::map<std::string, std::string>& args) && {
  for (const auto& [k, v] : args) options_.build_args.insert_or_assign(k, v);
  return std::move(*this);
}
ImageBuilder ImageBuilder::target(std::string t) && {
  options_.target = std::move(t);
  return std::move(*this);
}
ImageBuilder ImageBuilder::no_cache() && {
  options_.no_cache = true;
  return std::move(*this);
}
ImageBuilder ImageBuilder::push() && {
  options_.push = true;
  options_.registry_auth.reset();
  return std::move(*this);
}
ImageBuilder ImageBuilder::with_events(BuildEventSender tx) && {
  event_tx_ = std::move(tx);
  return std::move(*this);
}

void ImageBuilder::send_event(BuildEvent event) const {
  if (event_tx_) event_tx_->send(std::move(event));
}

Task<core::Result<std::string>> ImageBuilder::build_nested(std::string owner, KBuildContext directive,
                                                           std::size_t index) const {
  // 1. The directory, confined to the outermost context.
  fs::path dir = context_;
  if (auto* p = std::get_if<std::string>(&directive)) dir = context_ / *p;
  else if (const auto& full = std::get<KBuildContextFull>(directive); full.context) dir = context_ / *full.context;
  std::error_code ec;
  if (!fs::exists(dir, ec))
    co_return build_error::context_read(
        dir, not_found_io("build context directory not found for build directive in '" + owner + "'"));
  const fs::path root = root_context_.value_or(fs::weakly_canonical(context_, ec));
  const fs::path canonical = fs::weakly_canonical(dir, ec);
  {
    auto rel = canonical.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") co_return build_error::path_escape(dir);
  }
  // 2. The recipe the nested build will read; a recipe already being built up
  // the chain would loop, and the chain has a bounded depth.
  std::optional<std::string> file_text;
  if (auto* full = std::get_if<KBuildContextFull>(&directive)) file_text = full->file;
  // The recipe is confined like the directory, also when the nested build
  // finds it there by its default name (a link may point anywhere).
  const fs::path recipe_path = file_text ? dir / *file_text
                                         : entry_exists(dir / "KImagefile") ? dir / "KImagefile" : dir / "Dockerfile";
  const fs::path recipe = fs::weakly_canonical(recipe_path, ec);
  {
    auto rel = recipe.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") co_return build_error::path_escape(recipe_path);
  }
  std::vector<std::string> names = chain_names_;
  names.push_back(owner);
  if (std::find(chain_.begin(), chain_.end(), recipe) != chain_.end())
    co_return build_error::circular_dependency(names);
  if (chain_.size() > kMaxNestingDepth)
    co_return build_error::pipeline_error("nested builds deeper than " + std::to_string(kMaxNestingDepth) +
                                          " levels: " + dir.string());
  std::vector<fs::path> chain = chain_;
  chain.push_back(recipe);

  log_info(span_, "Building nested image for '" + owner + "' from context: " + dir.string());
  // The name carries "localhost/" so that no resolution qualifies it to a
  // public registry: the outer build starts from this very image.
  const std::string tag =
      "localhost/korvan-build-dep-" + image_name_component(owner, index) + ":" + std::to_string(unix_seconds());

  ImageBuilder nested = ImageBuilder::with_executor(dir, nested_executor_ ? *nested_executor_ : executor_);
  if (!nested_executor_) {
    auto created = co_await ImageBuilder::create(dir, span_);
    if (!created) co_return std::move(created).error();
    nested = std::move(*created);
  } else {
    nested.nested_executor_ = nested_executor_;
  }
  nested.span_ = span_;
  nested.root_context_ = root;
  nested.chain_ = std::move(chain);
  nested.chain_names_ = std::move(names);
  nested.options_.tags.push_back(tag);
  if (auto* full = std::get_if<KBuildContextFull>(&directive)) {
    if (full->file) {
      const fs::path file = dir / *full->file;
      const std::string& f = *full->file;
      const bool is_kimage = (f.size() >= 4 && f.compare(f.size() - 4, 4, ".yml") == 0) ||
                             (f.size() >= 5 && f.compare(f.size() - 5, 5, ".yaml") == 0) ||
                             f.rfind("KImagefile", 0) == 0;
      if (is_kimage) nested.options_.kimagefile = file;
      else nested.options_.dockerfile = file;
    }
    for (const auto& arg : full->args) nested.options_.build_args.insert_or_assign(arg.first, arg.second);
  }
  nested.options_.default_registry = options_.default_registry;

  auto built = co_await ImageBuilder::build(std::move(nested));
  if (!built) co_return std::move(built).error();
  log_info(span_, "Nested build for '" + owner + "' completed: " + built->image_id);
  co_return tag;
}

Task<core::Result<Dockerfile>> ImageBuilder::kimage_to_dockerfile(const KImage& image) const {
  if (image.runtime) {
    auto t = runtime_template_from_name(*image.runtime);
    if (!t) co_return build_error::kimagefile_validation("unknown runtime '" + *image.runtime + "' in KImagefile");
    // Read exactly as the same template named on the command line.
    ParseOptions parse_options;
    parse_options.expand_variables = true;
    parse_options.build_args = options_.build_args;
    co_return in_span(span_, [&] { return parse_dockerfile(runtime_template_dockerfile(*t), parse_options); });
  }
  if (image.wasm)
    co_return build_error::invalid_instruction("KImagefile", "WASM builds use `korvan wasm build`, not `korvan build`");
  KImage copy = image;
  if (copy.build) {
    auto tag = co_await build_nested("toplevel", *copy.build);
    if (!tag) co_return std::move(tag).error();
    copy.base = *tag;
    copy.build.reset();
  }
  if (copy.stages) {
    // (No structured bindings here: g++ 12 mishandles them across a
    // suspension inside a coroutine.)
    std::size_t index = 0;
    for (auto& entry : *copy.stages) {
      KStage& stage = entry.second;
      const std::size_t position = index++;
      if (!stage.build) continue;
      auto stage_tag = co_await build_nested(entry.first, *stage.build, position);
      if (!stage_tag) co_return std::move(stage_tag).error();
      stage.base = *stage_tag;
      stage.build.reset();
    }
  }
  co_return builder::kimage_to_dockerfile(copy);
}

Task<core::Result<BuiltImage>> ImageBuilder::build(ImageBuilder builder) {
  // The whole build runs in this span, a nested one inside its outer
  // build's; so do the spans of its buildah commands.
  obs::Span span = open_span(builder.span_, "build", builder.context_);
  builder.span_ = &span;
  builder.executor_.parent_span = &span;
  const BuildahExecutor ex = builder.executor_;
  const std::string prefix = working_container_prefix(builder.context_);
  // What a killed build of this context left.
  if (auto listed = co_await ex.execute(list_containers_command()); listed && listed->exit_code == 0) {
    std::istringstream lines(listed->stdout_text);
    for (std::string name; std::getline(lines, name);) {
      name = trim_text(name);
      if (name.rfind(prefix, 0) != 0 || !owner_gone(std::string_view(name).substr(prefix.size()))) continue;
      log_info(&span, "Removing working container left by an earlier build: " + name);
      (void)co_await ex.execute(BuildahCommand::rm(name));
    }
  }

  std::vector<std::string> containers;
  std::vector<std::string> stage_images;
  std::exception_ptr aborted;
  std::optional<core::Result<BuiltImage>> result;
  try {
    result.emplace(co_await build_stages(std::move(builder), &containers, &stage_images));
  } catch (...) {
    // The awaiting task was aborted (or something threw): the running
    // command's processes are gone already; its container follows below.
    aborted = std::current_exception();
  }
  if (aborted || !*result) {
    if (aborted) co_await boost::asio::this_coro::reset_cancellation_state();
    for (const auto& c : containers) (void)co_await ex.execute(BuildahCommand::rm(c));
    for (const auto& image : stage_images) (void)co_await ex.execute(rmi_command(image));
  }
  if (aborted) std::rethrow_exception(aborted);
  co_return std::move(*result);
}

Task<core::Result<BuiltImage>> ImageBuilder::build_stages(ImageBuilder builder, std::vector<std::string>* containers,
                                                          std::vector<std::string>* made_images) {
  const auto started = std::chrono::steady_clock::now();
  const std::string build_id = generate_build_id();
  const BuildOptions& options = builder.options_;
  const BuildahExecutor& ex = builder.executor_;
  log_info(builder.span_, "Starting build in context: " + builder.context_.string() + " (build_id: " + build_id + ")");

  // The recipe.
  ParseOptions parse_options;
  parse_options.expand_variables = true;
  parse_options.build_args = options.build_args;
  parse_options.base_environments_later = true;
  std::optional<fs::path> kimagefile = options.kimagefile;
  std::error_code ec;
  // The recipe stays inside the context, a nested build's inside the
  // outermost one (where its directive's check confined it).
  const fs::path recipe_root = builder.root_context_.value_or(builder.context_);
  if (!options.runtime && !kimagefile && entry_exists(builder.context_ / "KImagefile")) {
    kimagefile = builder.context_ / "KImagefile";
    log_debug(builder.span_, "Found KImagefile in context: " + kimagefile->string());
  }
  if (!options.runtime && kimagefile) log_debug(builder.span_, "Reading KImagefile: " + kimagefile->string());
  core::Result<Dockerfile> parsed = core::Error::make("no recipe");
  // A recipe in Dockerfile form is read again for each stage once its base
  // image is known, so that its instructions see that image's environment.
  std::optional<std::string> recipe_text;
  if (options.runtime) {
    log_debug(builder.span_, "Using runtime template: " + std::string(template_info(*options.runtime).name));
    recipe_text = std::string(runtime_template_dockerfile(*options.runtime));
    parsed = in_span(builder.span_, [&] { return parse_dockerfile(*recipe_text, parse_options); });
  } else if (kimagefile) {
    auto ktext = read_recipe_in_context(recipe_root, *kimagefile);
    if (!ktext) co_return std::move(ktext).error();
    auto kimage = in_span(builder.span_, [&] { return parse_kimagefile(*ktext); });
    if (!kimage) co_return std::move(kimage).error();
    if (builder.chain_.empty()) {
      builder.root_context_ = fs::weakly_canonical(builder.context_, ec);
      builder.chain_.push_back(fs::weakly_canonical(*kimagefile, ec));
    }
    if (kimage->runtime)
      if (auto t = runtime_template_from_name(*kimage->runtime)) recipe_text = std::string(runtime_template_dockerfile(*t));
    parsed = co_await builder.kimage_to_dockerfile(*kimage);
  } else {
    const fs::path path = options.dockerfile.value_or(builder.context_ / "Dockerfile");
    log_debug(builder.span_, "Reading Dockerfile: " + path.string());
    auto dtext = read_recipe_in_context(recipe_root, path);
    if (!dtext) co_return std::move(dtext).error();
    recipe_text = *dtext;
    parsed = in_span(builder.span_, [&] { return parse_dockerfile(*recipe_text, parse_options); });
  }
  if (!parsed) co_return std::move(parsed).error();
  const Dockerfile& dockerfile = *parsed;
  log_debug(builder.span_, "Parsed Dockerfile with " + std::to_string(dockerfile.stages.size()) + " stages");

  auto selected = select_target_stages(options.target, dockerfile);
  if (!selected) co_return std::move(selected).error();
  log_debug(builder.span_, "Building " + std::to_string(selected->size()) + " stages");

  const fs::path context_dir = fs::absolute(builder.context_, ec);
  std::map<std::string, std::string> stage_images;
  std::map<std::string, std::string> stage_workdirs;
  std::optional<std::string> final_container;
  bool final_healthcheck = false;
  std::uint64_t layer_count = 0;
  const std::string container_prefix = working_container_prefix(builder.context_) + std::to_string(::getpid()) + "-";
  EmptyDir empty_dir;

  for (std::size_t p = 0; p < selected->size(); ++p) {
    const Stage& stage = *(*selected)[p];
    const bool last = p + 1 == selected->size();
    builder.send_event(event::StageStarted{p, stage.name, stage.base_image.reference_text()});

    auto base = in_span(builder.span_, [&] { return resolve_base(stage.base_image, stage_images, options.default_registry); });
    if (!base) co_return std::move(base).error();
    // The container's name is ours, so that whatever happens to this build
    // it can be found and removed.
    const std::string container = container_prefix + build_id + "-" + std::to_string(p);
    BuildahCommand from = BuildahCommand::make("from");
    from.args.push_back("--name");
    from.args.push_back(container);
    from.args.push_back(*base);
    containers->push_back(container);
    auto created = co_await ex.execute_checked(from);
    if (!created) co_return std::move(created).error();
    if (trim_text(created->stdout_text) != container)
      co_return build_error::pipeline_error("buildah from " + *base + " did not answer with the container " +
                                            container + " (it printed '" + trim_text(created->stdout_text) +
                                            "'); its standard error: " + trim_text(created->stderr_text));
    log_debug(builder.span_, "Created container " + container + " for stage " + stage.identifier() + " (base: " + *base + ")");

    // The base image's configuration: its environment for the variables of
    // the stage's instructions, its health check for the commit's format,
    // its working directory and user for WORKDIR.
    auto inspected = co_await ex.execute_checked(inspect_command(container));
    if (!inspected) co_return std::move(inspected).error();
    ContainerConfig base_config = parse_container_config(inspected->stdout_text);
    // An image without a PATH gets the usual one, as a Dockerfile build
    // gives it, before the stage's own variables.
    if (!base_config.has_env("PATH")) {
      auto set = co_await ex.execute_checked(BuildahCommand::config_env(container, "PATH", kDefaultPath));
      if (!set) co_return std::move(set).error();
      base_config.env.push_back("PATH=" + std::string(kDefaultPath));
    }
    std::string workdir = join_workdir("/", base_config.working_dir);
    std::string user = base_config.user;
    std::vector<Instruction> reread;
    const std::vector<Instruction>* instructions = &stage.instructions;
    if (recipe_text) {
      parse_options.base_environments[stage.index] = base_config.env_map();
      auto again = in_span(builder.span_, [&] { return parse_dockerfile(*recipe_text, parse_options); });
      if (!again) co_return std::move(again).error();
      if (stage.index < again->stages.size()) {
        reread = std::move(again->stages[stage.index].instructions);
        instructions = &reread;
      }
    }
    StageTranslation translation;
    translation.set_base_environment(base_config.env);
    for (std::size_t i = 0; i < instructions->size(); ++i) {
      Instruction current = (*instructions)[i];
      builder.send_event(event::InstructionStarted{p, i, instruction_debug_text(current)});
      // WORKDIR: the joined path, its directory made in the image first.
      std::optional<BuildahCommand> make_dir;
      if (current.kind() == InstructionKind::Workdir) {
        workdir = join_workdir(workdir, current.get<InstructionKind::Workdir>());
        current = Instruction::workdir(workdir);
        auto empty = empty_dir.path();
        if (!empty) co_return std::move(empty).error();
        make_dir = BuildahCommand::make("copy");
        if (!user.empty()) {
          make_dir->args.push_back("--chown");
          make_dir->args.push_back(user);
        }
        make_dir->args.push_back(container);
        make_dir->args.push_back(empty->string());
        make_dir->args.push_back(workdir);
      }
      bool reads_context = false;
      auto confined = confine_to_context(rewrite_copy_from(current, stage_images, stage_workdirs), context_dir,
                                         reads_context);
      if (confined && confined->kind() == InstructionKind::Run) {
        auto run = confine_run_mounts(confined->get<InstructionKind::Run>(), context_dir);
        if (run)
          run = co_await resolve_image_sources(ex, std::move(*run), stage_images, container + "-source-", containers);
        confined = run ? core::Result<Instruction>(Instruction::run(std::move(*run)))
                       : core::Result<Instruction>(std::move(run).error());
      }
      auto commands = confined ? in_span(builder.span_, [&] { return translation.commands(container, *confined); })
                               : core::Result<std::vector<BuildahCommand>>(std::move(confined).error());
      if (commands && make_dir) commands->insert(commands->begin(), std::move(*make_dir));
      if (!commands) {
        (void)co_await ex.execute(BuildahCommand::rm(container));
        std::erase(*containers, container);
        co_return std::move(commands).error();
      }
      for (auto& cmd : *commands) {
        if (reads_context && !cmd.args.empty() && (cmd.args[0] == "copy" || cmd.args[0] == "add")) {
          cmd.args.insert(cmd.args.begin() + 1, context_dir.string());
          cmd.args.insert(cmd.args.begin() + 1, "--contextdir");
        }
        auto ran = co_await ex.execute_streaming(cmd, [&builder](std::string_view line, bool is_stderr) {
          builder.send_event(event::Output{std::string(line), is_stderr});
        });
        if (!ran) co_return std::move(ran).error();
        if (ran->exit_code != 0) {
          builder.send_event(event::BuildFailed{ran->stderr_text});
          (void)co_await ex.execute(BuildahCommand::rm(container));
          std::erase(*containers, container);
          co_return build_error::buildah_execution(cmd.to_command_string(), ran->exit_code, ran->stderr_text);
        }
      }
      if (current.kind() == InstructionKind::User) user = current.get<InstructionKind::User>();
      builder.send_event(event::InstructionComplete{p, i, false});
      ++layer_count;
    }

    if (stage.name || !last) {
      const std::string stage_image = stage_image_name(build_id, stage);
      auto committed = co_await ex.commit_image(
          container, stage_image, commit_format(stage, base_config.healthcheck, options.format), false);
      if (!committed) co_return std::move(committed).error();
      made_images->push_back(stage_image);
      if (stage.name) {
        stage_images.insert_or_assign(*stage.name, stage_image);
        stage_workdirs.insert_or_assign(*stage.name, workdir);
      }
      stage_images.insert_or_assign(std::to_string(stage.index), stage_image);
      stage_workdirs.insert_or_assign(std::to_string(stage.index), workdir);
    }
    if (last) {
      final_container = container;
      final_healthcheck = base_config.healthcheck;
    } else {
      (void)co_await ex.execute(BuildahCommand::rm(container));
      std::erase(*containers, container);
    }
    builder.send_event(event::StageComplete{p});
  }

  if (!final_container) co_return build_error::invalid_instruction("build", "No stages to build");
  const std::string final_name =
      default_image_name(options.tags.empty() ? std::nullopt : std::optional<std::string>(options.tags.front()));
  auto image_id = co_await ex.commit_image(*final_container, final_name,
                                           commit_format(*selected->back(), final_healthcheck, options.format),
                                           options.squash);
  if (!image_id) co_return std::move(image_id).error();
  log_info(builder.span_, "Committed final image: " + final_name + " (" + *image_id + ")");
  for (std::size_t t = 1; t < options.tags.size(); ++t) {
    auto tagged = co_await ex.execute_checked(BuildahCommand::tag(*image_id, options.tags[t]));
    if (!tagged) co_return std::move(tagged).error();
    log_debug(builder.span_, "Applied tag: " + options.tags[t]);
  }
  (void)co_await ex.execute(BuildahCommand::rm(*final_container));
  std::erase(*containers, *final_container);
  for (const auto& image : *made_images) (void)co_await ex.execute(rmi_command(image));
  made_images->clear();

  if (options.push) {
    for (const auto& tag : options.tags) {
      BuildahCommand push = BuildahCommand::make("push");
      std::optional<TempAuthFile> auth;
      if (options.registry_auth) {
        auto made = TempAuthFile::create(registry_of(tag), *options.registry_auth);
        if (!made) co_return std::move(made).error();
        auth.emplace(std::move(*made));
        push.args.push_back("--authfile");
        push.args.push_back(auth->path().string());
      }
      push.args.push_back(tag);
      auto pushed = co_await ex.execute_checked(push);
      if (!pushed) co_return std::move(pushed).error();
      log_info(builder.span_, "Pushed image: " + tag);
    }
  }

  BuiltImage result{*image_id, options.tags, layer_count, elapsed_ms(started)};
  builder.send_event(event::BuildComplete{result.image_id});
  log_info(builder.span_, "Build completed in " + std::to_string(result.build_time_ms) + "ms: " + result.image_id + " with " +
           std::to_string(options.tags.size()) + " tags");
  co_return result;
}

}  // namespace korvan::builder
