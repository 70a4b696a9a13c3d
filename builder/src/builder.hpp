#pragma once
// ImageBuilder: one image build through buildah, from a build context
// directory and a recipe (a runtime template, a KImagefile or a Dockerfile).
//
// Life cycle: `create` checks that the context exists and finds a usable
// buildah (a new search every time); the setters fill the options; `build`
// consumes the builder, runs every stage as one buildah working container,
// commits intermediate stages so later ones can use them, commits the final
// image, tags it, cleans up and, when asked, pushes every tag. Its progress
// goes out as BuildEvents through the attached sender (none attached: no
// events, same build); dropping the builder at the end of `build` closes the
// channel.
//
// Commands run strictly one after another on the caller's executor.
// Cancelling the build kills the running buildah command's process group.
//
// Safe forms beyond the recipe's word:
//   - the recipe and the local sources of COPY and ADD are read from the
//     context only (context_sources.hpp): a recipe, or a source or an entry
//     its wildcard matches, that leads out of the context, by "../" or a
//     link, fails with `PathEscape` before it is read or any buildah
//     command of that instruction runs (buildah also gets "--contextdir");
//   - a RUN bind mount's source is taken inside the context too (an absolute
//     one counts from the context's root) or inside the image of the stage
//     it names, with the same refusal of a source that climbs out;
//   - WORKDIR works as in a Dockerfile build: a relative path is joined to
//     the working directory before it (the base image's, or "/"), every one
//     is recorded in normal form, and the
//     directory is made in the image; each stage's instructions see the base
//     image's environment (the recipe is read again once it is known), an
//     image without PATH gets the usual one, and a stage that sets SHELL is
//     committed in the docker format, which can record it;
//   - push credentials reach buildah in a 0600 temporary auth file that is
//     removed afterwards, never on its command line;
//   - KImagefile build directives build nested images only from directories
//     inside the outermost build's context, at most kMaxNestingDepth deep,
//     and a directory already being built up the chain is refused with
//     `CircularDependency`, whether the directive names its recipe or the
//     nested build finds it in its directory; a nested image is named
//     "localhost/..." so the outer build starts from exactly the image the
//     nested one committed;
//   - build arguments' values never appear in events, logs or errors;
//   - buildah and the RUN steps under it read standard input from /dev/null;
//   - a cancelled build kills every process of its running step and removes
//     its working containers.
// Log target "korvan_builder::builder".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "builder/src/buildah/executor.hpp"
#include "builder/src/dockerfile/model.hpp"
#include "builder/src/events.hpp"
#include "builder/src/kimage/types.hpp"
#include "builder/src/runtime_templates.hpp"
#include "core/src/async.hpp"
#include "core/src/error.hpp"
#include "core/src/secret.hpp"

namespace korvan::builder {

struct RegistryAuth {
  std::string username;
  core::Secret password;
};

struct BuildOptions {
  std::optional<std::filesystem::path> dockerfile;
  std::optional<std::filesystem::path> kimagefile;
  std::optional<RuntimeTemplate> runtime;
  std::vector<std::string> tags;
  std::map<std::string, std::string> build_args;  // substituted where the Dockerfile expands ARGs
  std::optional<std::string> target;
  bool no_cache = false;  // the build keeps no layer cache; accepted for the command line
  bool push = false;
  std::optional<RegistryAuth> registry_auth;
  std::optional<std::string> format;
  bool squash = false;
  std::optional<std::string> default_registry;
};

struct BuiltImage {
  std::string image_id;
  std::vector<std::string> tags;
  std::uint64_t layer_count = 0;
  std::uint64_t build_time_ms = 0;
};

inline constexpr std::size_t kMaxNestingDepth = 8;

class ImageBuilder {
 public:
  // Fails with ContextRead ("Build context directory not found") when nothing
  // exists at `context`, or BuildahNotFound. Its span ("new") opens inside
  // `parent` when given (a nested build's, inside the outer build).
  static core::Task<core::Result<ImageBuilder>> create(std::filesystem::path context,
                                                       const obs::Span* parent = nullptr);
  // With a known executor (no search); tests and nested builds of tests.
  static ImageBuilder with_executor(std::filesystem::path context, BuildahExecutor executor);

  // Setters consume the builder and hand it back changed, for chaining.
  ImageBuilder dockerfile(std::filesystem::path p) &&;
  ImageBuilder kimagefile(std::filesystem::path p) &&;
  ImageBuilder runtime(RuntimeTemplate t) &&;
  ImageBuilder tag(std::string t) &&;
  ImageBuilder build_args(const std::map<std::string, std::string>& args) &&;
  ImageBuilder target(std::string t) &&;
  ImageBuilder no_cache() &&;
  ImageBuilder push() &&;
  ImageBuilder with_events(BuildEventSender tx) &&;

  const std::filesystem::path& context() const { return context_; }
  const BuildOptions& options() const { return options_; }
  BuildOptions& options_mut() { return options_; }
  const BuildahExecutor& executor() const { return executor_; }

  // Hands the event to the attached sender; nothing without one.
  void send_event(BuildEvent event) const;

  // The whole build; the builder is consumed. However it ends (an error, or
  // the awaiting task aborted), the working containers and intermediate stage
  // images it created are gone when it returns (the images of nested builds
  // stay); before it starts, it removes the working containers that a build
  // of the same context left when its process was killed.
  static core::Task<core::Result<BuiltImage>> build(ImageBuilder builder);

  // A checked KImage to the Dockerfile model, running its nested builds first.
  core::Task<core::Result<Dockerfile>> kimage_to_dockerfile(const KImage& image) const;
  // Builds a directive's context with a fresh builder; the image's name.
  // `index` is the owner's position among the stages (0 for "toplevel"); it
  // keeps apart names that become alike as image names.
  core::Task<core::Result<std::string>> build_nested(std::string owner, KBuildContext directive,
                                                     std::size_t index = 0) const;

  // Replaces how nested builders are made (tests): by default they search
  // for buildah again like any builder.
  void set_nested_executor_for_test(BuildahExecutor ex) { nested_executor_ = std::move(ex); }

 private:
  ImageBuilder(std::filesystem::path context, BuildahExecutor executor);
  // The build itself; `containers` and `stage_images` hold the working
  // containers and intermediate stage images it created and has not removed
  // yet.
  static core::Task<core::Result<BuiltImage>> build_stages(ImageBuilder builder, std::vector<std::string>* containers,
                                                           std::vector<std::string>* stage_images);

  std::filesystem::path context_;
  BuildOptions options_;
  BuildahExecutor executor_;
  std::optional<BuildEventSender> event_tx_;
  // Nested builds: the outermost context (nested contexts stay inside it)
  // and the canonical contexts of the builds up the chain, outermost first.
  std::optional<std::filesystem::path> root_context_;
  std::vector<std::filesystem::path> chain_;
  std::vector<std::string> chain_names_;
  std::optional<BuildahExecutor> nested_executor_;
  // The span this builder's work runs in: its own "build" span while it
  // builds, the outer build's for a nested builder before that. Borrowed.
  const obs::Span* span_ = nullptr;
};

// 12 lower-case hexadecimal digits: SHA-256 of the wall clock in nanoseconds,
// the process id and a process-wide counter.
std::string generate_build_id();
// Every stage without a target; else those up to the first that matches it
// (by name, or by index written in decimal with an optional "+").
core::Result<std::vector<const Stage*>> select_target_stages(const std::optional<std::string>& target,
                                                             const Dockerfile& dockerfile);
bool stage_matches_target(const Stage& stage, std::string_view target);
// The name given, else "korvan-build:{unix seconds}".
std::string default_image_name(const std::optional<std::string>& name);
// The working directory a WORKDIR of `dir` gives after `current` (absolute):
// an absolute `dir` itself, a relative one joined to `current`, either in
// normal form ("/tmp/../../x" is "/x", no trailing "/").
std::string join_workdir(const std::string& current, const std::string& dir);

}  // namespace korvan::builder
