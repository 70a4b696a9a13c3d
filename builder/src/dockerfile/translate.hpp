#pragma once
// One Dockerfile instruction to the buildah commands that apply it to a
// working container, in the order they must run:
//
//   RUN          run [--mount=...] [--network none|host] [--env ARG=v] ctr -- argv
//   COPY         copy [--from F] [--chown O] [--chmod M] ctr src... dst
//   ADD          add [--chown O] [--chmod M] ctr src... dst
//   ENV          one config --env NAME=VALUE per entry, in written order
//   LABEL        one config --label NAME=VALUE per entry, in key order
//   VOLUME       one config --volume per path
//   WORKDIR, EXPOSE, USER, ENTRYPOINT, CMD, SHELL, STOPSIGNAL, HEALTHCHECK
//                one config command each
//   ARG          nothing (the parser has already substituted build arguments)
//   ONBUILD      nothing; logged as a warning
//
// Flags buildah has no use for are not passed on: COPY --link/--exclude, ADD
// --link/--keep-git-dir, RUN --security and a health check's start interval.
// What buildah cannot honour is refused rather than dropped: ADD --checksum
// (buildah add has no way to verify a download) and a health-check interval
// below one second (its config keeps whole seconds, and "0s" means default).
//
// A translation holds the shell that shell-form RUN steps and health checks
// run under: "/bin/sh -c" until a SHELL instruction of the stage sets
// another. The shell form of CMD and ENTRYPOINT is recorded under "/bin/sh
// -c" whatever SHELL says, as a Dockerfile build through buildah records it.
// Use one per stage and hand it every instruction in order. Not thread-safe;
// cheap to create.
//
// ENV gives one command per variable in the order the recipe wrote them;
// HEALTHCHECK NONE also clears the timings an inherited check had.
//
// ENV values: buildah expands "$NAME" in them against the image's
// environment and writes the variable's own name when it is not set there
// ("$$" it reads as one "$"). The build pipeline hands every stage's
// translation the environment of its working container
// (set_base_environment), and the translation resolves such references
// itself, against that environment and the stage's earlier ENV, an unset one
// as empty, and hands buildah the result with every "$" doubled so it stays
// as it is. A "$$" in a value (the parser's form of a "$" of text) is one "$".

#include <optional>
#include <string_view>
#include <vector>

#include "builder/src/buildah/command.hpp"
#include "builder/src/dockerfile/model.hpp"
#include "core/src/error.hpp"

namespace korvan::builder {

class StageTranslation {
 public:
  StageTranslation() : shell_(default_shell()) {}

  // The commands of `instruction` for `container`; a SHELL instruction also
  // changes the shell of the instructions after it. Fails only with
  // Errc::InvalidInstruction for what buildah cannot honour (see above).
  core::Result<std::vector<BuildahCommand>> commands(std::string_view container, const Instruction& instruction);

  const std::vector<std::string>& shell() const { return shell_; }

  // The environment of the stage's base image, as "NAME=VALUE" entries (the
  // image configuration's form; an entry without "=" is ignored).
  void set_base_environment(const std::vector<std::string>& entries);

 private:
  std::string resolve_env_value(std::string_view value) const;

  std::vector<std::string> shell_;
  std::optional<EnvMap> env_;  // base environment plus the stage's ENV, once known
};

// The commands of one instruction under the default shell (a fresh
// StageTranslation).
core::Result<std::vector<BuildahCommand>> instruction_to_buildah_commands(std::string_view container,
                                                                          const Instruction& instruction);

}  // namespace korvan::builder
