#pragma once
// Dockerfile text to the Dockerfile model (model.hpp).
//
// What is read:
//   - parser directives at the top ("# escape=`", "# syntax=..."): the escape
//     character ("\" or "`") is used for line continuations and in words;
//   - comment lines (first non-blank character "#") anywhere, also between
//     continued lines; blank lines;
//   - line continuations (the escape character at the end of a line, blanks
//     after it allowed), joined with nothing inserted;
//   - here-documents ("<<EOF", "<<-EOF", "<<'EOF'") after RUN: a RUN made only
//     of one here-document runs its body as the script, otherwise the body is
//     kept in the shell text for the shell to read;
//   - keywords in any letter case; flags of FROM (--platform), RUN (--mount,
//     --network, --security), COPY (--from, --chown, --chmod, --link,
//     --exclude), ADD (--chown, --chmod, --checksum, --keep-git-dir, --link)
//     and HEALTHCHECK (--interval, --timeout, --start-period, --start-interval,
//     --retries); an unknown RUN, ADD or HEALTHCHECK flag is an error, an
//     unknown COPY flag is ignored with a warning;
//   - the exec form (a JSON array of strings) and the shell form of RUN, CMD,
//     ENTRYPOINT and HEALTHCHECK CMD;
//   - quotes and escapes in the words of FROM, ARG, ENV, LABEL, COPY, ADD,
//     WORKDIR, USER, VOLUME, EXPOSE and STOPSIGNAL and in flag values;
//   - EXPOSE with several ports ("EXPOSE 80 443/udp", "EXPOSE 80/tcp
//     443/tcp"): one Expose instruction per word, each word read on its own
//     as "port[/protocol]";
//   - ENV keeps the order its variables are written in (EnvInstruction::order).
//
// Variables ("$NAME", "${NAME}", "${NAME:-word}", ...) are left as written
// unless `ParseOptions::expand_variables` is set; then they are substituted
// where a Dockerfile build substitutes them (see ParseOptions).
//
// Failures: text the grammar cannot accept gives
//   Errc::DockerfileParse "Dockerfile parse error at line {n}: {what}"
// with the line the instruction starts on; an instruction whose arguments do
// not fit (EXPOSE port, SHELL not a JSON array, too few COPY/ADD paths, ...)
// gives the same kind and line with the Errc::InvalidInstruction error
// ("Invalid instruction '{KEYWORD}': {reason}") as its text and its cause; a
// malformed substitution gives Errc::VariableExpansion. The first failure ends
// the parse; nothing partial is returned. ONBUILD and unknown instructions
// are skipped with a warning (target korvan_builder::dockerfile::parser), as
// are instructions other than ARG before the first FROM.
//
// Pure and stateless: safe to call from any thread.

#include <map>
#include <string>
#include <string_view>

#include "builder/src/dockerfile/model.hpp"
#include "core/src/error.hpp"

namespace korvan::builder {

struct ParseOptions {
  // Substitute variables as a build does:
  //   - FROM lines see the ARGs before the first FROM;
  //   - inside a stage, ARG declares a build argument (its value: the build
  //     argument of that name, else its default, else the global ARG's value
  //     when it re-declares one) and ENV sets a variable; ENV wins over ARG;
  //     a stage built FROM an earlier stage starts with that stage's ENV;
  //   - substituted: FROM, ARG defaults, ENV, LABEL, COPY, ADD, WORKDIR, USER,
  //     VOLUME, EXPOSE, STOPSIGNAL and the flag values of COPY, ADD and RUN;
  //     RUN, CMD, ENTRYPOINT, SHELL and HEALTHCHECK keep their text, and each
  //     RUN gets the build arguments in scope as `build_args` for its
  //     environment;
  //   - the base image's environment, where `base_environments` gives it
  //     for a stage, counts as ENV set before the stage's first
  //     instruction: every instruction of the stage sees it (WORKDIR $HOME,
  //     ${VAR:-word} in ENV, LABEL, USER, EXPOSE, ...), and like ENV it wins
  //     over an ARG of the same name, as a Dockerfile build does;
  //   - a variable that is neither a declared ARG nor set by ENV is empty,
  //     except inside an ENV value, where "$NAME" and "${NAME}" are left for
  //     the builder to resolve against the base image's environment (so
  //     "ENV PATH=/x:$PATH" keeps the image's PATH); so that such a
  //     reference cannot be confused with a "$" that is text (escaped,
  //     quoted, or inside a build argument's value), an ENV value holds every
  //     "$" of text as "$$", the form buildah reads as one "$".
  // Only declared ARGs take a value from `build_args`; others are ignored.
  bool expand_variables = false;
  std::map<std::string, std::string> build_args;
  // By stage index: the environment of the image the stage starts from.
  std::map<std::size_t, EnvMap> base_environments;
  // The base images' environments come with a later reading (a build reads
  // its recipe again as each stage starts): until a stage's is given, an
  // EXPOSE port written with a variable that gives no valid port yet is left
  // for that reading instead of failing.
  bool base_environments_later = false;
};

core::Result<Dockerfile> parse_dockerfile(std::string_view text, const ParseOptions& options = {});

}  // namespace korvan::builder
