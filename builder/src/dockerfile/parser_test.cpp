#include "builder/src/dockerfile/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder/src/error.hpp"
#include "observability/testing/log_capture.hpp"

namespace korvan::builder {
namespace {

// The debug texts of the first stage's instructions.
std::vector<std::string> stage_texts(const Dockerfile& df, std::size_t stage = 0) {
  std::vector<std::string> out;
  for (const auto& i : df.stages.at(stage).instructions) out.push_back(debug_text(i));
  return out;
}

struct Case {
  std::string name;
  std::string text;  // put after "FROM base\n"
  std::vector<std::string> expected;
};

void run_cases(const std::vector<Case>& cases, const ParseOptions& options = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto df = parse_dockerfile("FROM base\n" + c.text, options);
    ASSERT_TRUE(df) << df.error().flat();
    ASSERT_EQ(df->stages.size(), 1u);
    EXPECT_EQ(stage_texts(*df), c.expected);
  }
}

TEST(DockerfileParserTest, EachInstructionInItsForms) {
  run_cases({
      {"run shell", "RUN apt-get update", {R"(Run(RunInstruction { command: Shell("apt-get update"), mounts: [], network: None, security: None }))"}},
      {"run exec", R"(RUN ["/bin/echo", "a b"])", {R"(Run(RunInstruction { command: Exec(["/bin/echo", "a b"]), mounts: [], network: None, security: None }))"}},
      {"run broken json is shell", "RUN [not json", {R"(Run(RunInstruction { command: Shell("[not json"), mounts: [], network: None, security: None }))"}},
      {"lower-case keyword", "workdir /app", {R"(Workdir("/app"))"}},
      {"cmd shell", R"(CMD echo "hi")", {R"(Cmd(Shell("echo \"hi\"")))"}},
      {"cmd exec", R"(CMD ["node", "index.js"])", {R"(Cmd(Exec(["node", "index.js"])))"}},
      {"entrypoint exec", R"(ENTRYPOINT ["/app/server", "--verbose"])", {R"(Entrypoint(Exec(["/app/server", "--verbose"])))"}},
      {"entrypoint shell", "ENTRYPOINT exec /app/server", {R"(Entrypoint(Shell("exec /app/server")))"}},
      {"copy", "COPY a b c", {R"(Copy(CopyInstruction { sources: ["a", "b"], destination: "c", from: None, chown: None, chmod: None, link: false, exclude: [] }))"}},
      {"copy json", R"(COPY ["my file", "/dst dir/"])", {R"(Copy(CopyInstruction { sources: ["my file"], destination: "/dst dir/", from: None, chown: None, chmod: None, link: false, exclude: [] }))"}},
      {"copy flags", "COPY --from=build --chown=app --link=false --exclude=*.md /out /srv",
       {R"(Copy(CopyInstruction { sources: ["/out"], destination: "/srv", from: Some("build"), chown: Some("app"), chmod: None, link: true, exclude: ["*.md"] }))"}},
      {"copy flag names are exact", "COPY --FROM=build a /b", {R"(Copy(CopyInstruction { sources: ["a"], destination: "/b", from: None, chown: None, chmod: None, link: false, exclude: [] }))"}},
      {"add", "ADD https://example.com/x.tgz /opt/", {R"(Add(AddInstruction { sources: ["https://example.com/x.tgz"], destination: "/opt/", chown: None, chmod: None, link: false, checksum: None, keep_git_dir: false }))"}},
      {"add flags are not sources", "ADD --chown=app --chmod=600 --checksum=sha256:ab --keep-git-dir=true --link src /dst",
       {R"(Add(AddInstruction { sources: ["src"], destination: "/dst", chown: Some("app"), chmod: Some("600"), link: true, checksum: Some("sha256:ab"), keep_git_dir: true }))"}},
      {"add json", R"(ADD ["a", "b", "/c/"])", {R"(Add(AddInstruction { sources: ["a", "b"], destination: "/c/", chown: None, chmod: None, link: false, checksum: None, keep_git_dir: false }))"}},
      {"env pairs", R"(ENV A=1 B="two words" A=3)", {R"(Env(EnvInstruction { vars: {"A": "3", "B": "two words"} }))"}},
      {"env legacy form", "ENV GREETING hello   world", {R"(Env(EnvInstruction { vars: {"GREETING": "hello   world"} }))"}},
      {"env escaped blank", R"(ENV A=x\ y)", {R"(Env(EnvInstruction { vars: {"A": "x y"} }))"}},
      {"env single quotes keep dollar", R"(ENV A='$HOME')", {R"(Env(EnvInstruction { vars: {"A": "$HOME"} }))"}},
      {"label", R"(LABEL "com.example.a"="x y" b=2 b=3)", {R"(Label({"b": "3", "com.example.a": "x y"}))"}},
      {"label legacy", "LABEL version 1.0", {R"(Label({"version": "1.0"}))"}},
      {"maintainer", "MAINTAINER someone <a@b>", {R"(Label({"maintainer": "someone <a@b>"}))"}},
      {"user", "USER app:app", {R"(User("app:app"))"}},
      {"stopsignal", "STOPSIGNAL SIGTERM", {R"(Stopsignal("SIGTERM"))"}},
      {"expose", "EXPOSE 8080", {R"(Expose(ExposeInstruction { port: 8080, protocol: Tcp }))"}},
      {"expose udp upper", "EXPOSE 53/UDP", {R"(Expose(ExposeInstruction { port: 53, protocol: Udp }))"}},
      {"expose plus", "EXPOSE +80", {R"(Expose(ExposeInstruction { port: 80, protocol: Tcp }))"}},
      {"expose several ports", "EXPOSE 80/tcp 443",
       {R"(Expose(ExposeInstruction { port: 80, protocol: Tcp }))", R"(Expose(ExposeInstruction { port: 443, protocol: Tcp }))"}},
      {"expose several ports each with its protocol", "EXPOSE 80/tcp 443/tcp 53/udp",
       {R"(Expose(ExposeInstruction { port: 80, protocol: Tcp }))", R"(Expose(ExposeInstruction { port: 443, protocol: Tcp }))",
        R"(Expose(ExposeInstruction { port: 53, protocol: Udp }))"}},
      {"volume words", "VOLUME /data /logs", {R"(Volume(["/data", "/logs"]))"}},
      {"volume json", R"(VOLUME ["/data"])", {R"(Volume(["/data"]))"}},
      {"volume broken json", "VOLUME [broken", {R"(Volume(["[broken"]))"}},
      {"shell", R"(SHELL ["/bin/bash", "-c"])", {R"(Shell(["/bin/bash", "-c"]))"}},
      {"arg in stage", "ARG V=1\nARG W", {R"(Arg(ArgInstruction { name: "V", default: Some("1") }))", R"(Arg(ArgInstruction { name: "W", default: None }))"}},
      {"arg several", "ARG A=1 B", {R"(Arg(ArgInstruction { name: "A", default: Some("1") }))", R"(Arg(ArgInstruction { name: "B", default: None }))"}},
      {"healthcheck none", "HEALTHCHECK NONE", {"Healthcheck(None)"}},
      {"healthcheck none lower", "HEALTHCHECK none", {"Healthcheck(None)"}},
      {"healthcheck cmd", "HEALTHCHECK CMD test -f /tmp/ready",
       {R"(Healthcheck(Check { command: Shell("test -f /tmp/ready"), interval: None, timeout: None, start_period: None, start_interval: None, retries: None }))"}},
      {"healthcheck options and exec", R"(HEALTHCHECK --interval=30s --timeout=1m30s --start-period=1.5s --start-interval=500ms --retries=3 CMD ["curl", "-f", "http://localhost/"])",
       {R"(Healthcheck(Check { command: Exec(["curl", "-f", "http://localhost/"]), interval: Some(30s), timeout: Some(90s), start_period: Some(1.5s), start_interval: Some(500ms), retries: Some(3) }))"}},
      {"healthcheck without cmd", "HEALTHCHECK curl localhost",
       {R"(Healthcheck(Check { command: Shell("curl localhost"), interval: None, timeout: None, start_period: None, start_interval: None, retries: None }))"}},
      {"onbuild skipped", "onbuild RUN x", {}},
      {"unknown skipped", "FOO bar", {}},
  });
}

TEST(DockerfileParserTest, RunFlagsAreParsedOutOfTheCommand) {
  run_cases({
      {"cache mount", "RUN --mount=type=cache,target=/root/.cache pip install",
       {R"(Run(RunInstruction { command: Shell("pip install"), mounts: [Cache { target: "/root/.cache", id: None, sharing: Locked, readonly: false }], network: None, security: None }))"}},
      {"every mount kind",
       "RUN --mount=type=bind,source=/out,target=/src,from=builder,ro --mount=type=cache,id=pip,target=/c,sharing=shared "
       "--mount=type=tmpfs,target=/t,size=1m --mount=type=secret,id=tok,required --mount=type=ssh --network=none --security=insecure make",
       {R"(Run(RunInstruction { command: Shell("make"), mounts: [Bind { target: "/src", source: Some("/out"), from: Some("builder"), readonly: true }, Cache { target: "/c", id: Some("pip"), sharing: Shared, readonly: false }, Tmpfs { target: "/t", size: Some(1048576) }, Secret { target: "", id: "tok", required: true }, Ssh { target: "", id: None, required: false }], network: Some(None), security: Some(Insecure) }))"}},
      {"secret id from target", "RUN --mount=type=secret,target=/run/secrets/npmrc cat /run/secrets/npmrc",
       {R"(Run(RunInstruction { command: Shell("cat /run/secrets/npmrc"), mounts: [Secret { target: "/run/secrets/npmrc", id: "npmrc", required: false }], network: None, security: None }))"}},
      {"default type is bind", "RUN --mount=target=/src,rw make",
       {R"(Run(RunInstruction { command: Shell("make"), mounts: [Bind { target: "/src", source: None, from: None, readonly: false }], network: None, security: None }))"}},
      {"flags then exec form", R"(RUN --network=host ["ls", "-l"])",
       {R"(Run(RunInstruction { command: Exec(["ls", "-l"]), mounts: [], network: Some(Host), security: None }))"}},
  });
}

TEST(DockerfileParserTest, ContinuationsCommentsAndDirectives) {
  run_cases({
      {"continuation joined as written", "RUN apt-get update && \\\n    apt-get install -y x",
       {R"(Run(RunInstruction { command: Shell("apt-get update &&     apt-get install -y x"), mounts: [], network: None, security: None }))"}},
      {"comment and blank lines inside continuation", "RUN a \\\n# a comment\n\n  b",
       {R"(Run(RunInstruction { command: Shell("a   b"), mounts: [], network: None, security: None }))"}},
      {"blanks after the escape", "RUN a \\   \n b",
       {R"(Run(RunInstruction { command: Shell("a  b"), mounts: [], network: None, security: None }))"}},
      {"hash inside a line is text", "RUN echo # not a comment",
       {R"(Run(RunInstruction { command: Shell("echo # not a comment"), mounts: [], network: None, security: None }))"}},
      {"crlf line ends", "WORKDIR /a\r\nUSER b\r\n", {R"(Workdir("/a"))", R"(User("b"))"}},
      {"flags on continued lines", "RUN --mount=type=cache,target=/a \\\n    --mount=type=cache,target=/b \\\n    make",
       {R"(Run(RunInstruction { command: Shell("make"), mounts: [Cache { target: "/a", id: None, sharing: Locked, readonly: false }, Cache { target: "/b", id: None, sharing: Locked, readonly: false }], network: None, security: None }))"}},
  });

  // The escape directive changes the continuation character; a backslash is
  // then plain text (Windows paths).
  auto df = parse_dockerfile("# escape=`\n# syntax=docker/dockerfile:1\nFROM base\nRUN dir c:\\ `\n  /w\nWORKDIR c:\\app");
  ASSERT_TRUE(df) << df.error().flat();
  EXPECT_EQ(stage_texts(*df),
            (std::vector<std::string>{R"(Run(RunInstruction { command: Shell("dir c:\\   /w"), mounts: [], network: None, security: None }))",
                                      R"(Workdir("c:\\app"))"}));

  // A directive after a comment is only a comment.
  df = parse_dockerfile("# hello\n# escape=`\nFROM base\nRUN a \\\n b");
  ASSERT_TRUE(df);
  EXPECT_EQ(stage_texts(*df),
            (std::vector<std::string>{R"(Run(RunInstruction { command: Shell("a  b"), mounts: [], network: None, security: None }))"}));
}

TEST(DockerfileParserTest, HereDocuments) {
  run_cases({
      {"bare here-document is the script", "RUN <<EOF\napt-get update\napt-get install -y curl\nEOF\nUSER app",
       {R"(Run(RunInstruction { command: Shell("apt-get update\napt-get install -y curl\n"), mounts: [], network: None, security: None }))",
        R"(User("app"))"}},
      {"tabs stripped with dash", "RUN <<-EOF\n\techo a\n\tEOF",
       {R"(Run(RunInstruction { command: Shell("echo a\n"), mounts: [], network: None, security: None }))"}},
      {"here-document inside a command stays for the shell", "RUN cat <<'EOF' > /etc/x.conf\nkey=$v\nEOF",
       {R"(Run(RunInstruction { command: Shell("cat <<'EOF' > /etc/x.conf\nkey=$v\nEOF"), mounts: [], network: None, security: None }))"}},
      {"comment-looking lines belong to the body", "RUN <<EOF\n# keep\necho \\\nEOF",
       {R"(Run(RunInstruction { command: Shell("# keep\necho \\\n"), mounts: [], network: None, security: None }))"}},
      {"shift is no here-document", "RUN echo $((1<<2))",
       {R"x(Run(RunInstruction { command: Shell("echo $((1<<2))"), mounts: [], network: None, security: None }))x"}},
  });
}

TEST(DockerfileParserTest, StagesAndGlobalArgs) {
  obs::testing::LogCapture logs;
  auto df = parse_dockerfile(
      "ARG VERSION=1\n"
      "RUN ignored before FROM\n"
      "FROM base:${VERSION}\n"
      "FROM --platform=linux/amd64 node:20 AS build\n"
      "FROM build\n"
      "FROM build:1 AS Build\n"
      "FROM scratch\n"
      "FROM localhost:5000/app\n"
      "FROM later\n"
      "FROM x AS later\n");
  ASSERT_TRUE(df) << df.error().flat();
  // The RUN before the first FROM goes without a word.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{});
  ASSERT_EQ(df->global_args.size(), 1u);
  EXPECT_EQ(debug_text(df->global_args[0]), R"(ArgInstruction { name: "VERSION", default: Some("1") })");
  ASSERT_EQ(df->stages.size(), 8u);
  std::vector<std::string> bases;
  for (std::size_t i = 0; i < df->stages.size(); ++i) {
    EXPECT_EQ(df->stages[i].index, i);
    bases.push_back(debug_text(df->stages[i].base_image));
  }
  EXPECT_EQ(bases, (std::vector<std::string>{
                       R"(Registry { image: "base", tag: Some("${VERSION}"), digest: None })",
                       R"(Registry { image: "node", tag: Some("20"), digest: None })",
                       R"(Stage("build"))",
                       R"(Registry { image: "build", tag: Some("1"), digest: None })",
                       "Scratch",
                       R"(Registry { image: "localhost:5000/app", tag: None, digest: None })",
                       R"(Stage("later"))",
                       R"(Registry { image: "x", tag: None, digest: None })",
                   }));
  EXPECT_EQ(df->stages[1].name, "build");
  EXPECT_EQ(df->stages[1].platform, "linux/amd64");
  EXPECT_EQ(df->stages[3].name, "Build");  // kept as written
  EXPECT_FALSE(df->stages[0].name.has_value());
  EXPECT_TRUE(df->stages[0].instructions.empty());

  auto empty = parse_dockerfile("# nothing\n\nARG A\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->stages.empty());
  EXPECT_EQ(empty->global_args.size(), 1u);
}

TEST(DockerfileParserTest, MalformedTextFailsWithItsLine) {
  struct Bad {
    std::string text;
    std::string message;
    Errc inner;  // the code of the innermost cause, or DockerfileParse alone
    Errc outer = Errc::DockerfileParse;
  };
  const std::vector<Bad> cases = {
      // EXPOSE, SHELL and ADD report their fault as it is.
      {"FROM a\n\nEXPOSE 70000", "Invalid instruction 'EXPOSE': Invalid port number: 70000", Errc::InvalidInstruction,
       Errc::InvalidInstruction},
      {"FROM a\nEXPOSE 80-90", "Invalid instruction 'EXPOSE': Invalid port number: 80-90", Errc::InvalidInstruction,
       Errc::InvalidInstruction},
      {"FROM a\nSHELL /bin/sh -c", "Invalid instruction 'SHELL': SHELL requires a JSON array", Errc::InvalidInstruction,
       Errc::InvalidInstruction},
      {"FROM a\nSHELL {\"a\": 1}", "Invalid instruction 'SHELL': SHELL requires a JSON array", Errc::InvalidInstruction,
       Errc::InvalidInstruction},
      {"FROM a\nCOPY onlyone", "Dockerfile parse error at line 2: Invalid instruction 'COPY': COPY requires at least one source and a destination",
       Errc::InvalidInstruction},
      {"FROM a\nRUN x \\\n y\nADD --chown=app src",
       "Invalid instruction 'ADD': ADD requires at least one source and a destination", Errc::InvalidInstruction,
       Errc::InvalidInstruction},
      {"FROM a\nHEALTHCHECK --interval=500ms CMD true",
       "Dockerfile parse error at line 2: Invalid instruction 'HEALTHCHECK': --interval must be at least 1s, got 500ms",
       Errc::InvalidInstruction},
      {"FROM a\nHEALTHCHECK --interval=soon CMD true",
       "Dockerfile parse error at line 2: Invalid instruction 'HEALTHCHECK': --interval: invalid duration 'soon'",
       Errc::InvalidInstruction},
      {"FROM a\nHEALTHCHECK --retries=-1 CMD true",
       "Dockerfile parse error at line 2: Invalid instruction 'HEALTHCHECK': invalid --retries value '-1'", Errc::InvalidInstruction},
      {"FROM a\nRUN --mount=type=cache make", "Dockerfile parse error at line 2: invalid --mount: mount type=cache requires a target",
       Errc::DockerfileParse},
      {"FROM a\nRUN --mount=type=nfs,target=/x make", "Dockerfile parse error at line 2: invalid --mount: unsupported mount type 'nfs'",
       Errc::DockerfileParse},
      {"FROM a\nRUN --mount=type=bind,target=/x,bogus=1 make",
       "Dockerfile parse error at line 2: invalid --mount: unexpected key 'bogus' in mount 'type=bind,target=/x,bogus=1'", Errc::DockerfileParse},
      {"FROM a\nRUN --mount=type=bind,target=\"/x,ro\" make",
       "Dockerfile parse error at line 2: invalid --mount: mount option 'target' may not contain ','", Errc::DockerfileParse},
      {"FROM a\nRUN --network=bridge make", "Dockerfile parse error at line 2: unsupported --network value 'bridge'", Errc::DockerfileParse},
      {"FROM a\nRUN --frobnicate make", "Dockerfile parse error at line 2: unknown flag: --frobnicate", Errc::DockerfileParse},
      {"FROM a\nADD --from=x a b", "Dockerfile parse error at line 2: unknown flag: --from", Errc::DockerfileParse},
      {"FROM a\nCOPY --from a b", "Dockerfile parse error at line 2: missing a value on flag: --from", Errc::DockerfileParse},
      {"FROM a\nRUN", "Dockerfile parse error at line 2: RUN requires at least one argument", Errc::DockerfileParse},
      {"FROM a b", "Dockerfile parse error at line 1: FROM requires either one or three arguments", Errc::DockerfileParse},
      {"FROM a\nENV", "Dockerfile parse error at line 2: ENV requires at least one argument", Errc::DockerfileParse},
      {"FROM a\nENV ONLYKEY", "Dockerfile parse error at line 2: ENV must have two arguments", Errc::DockerfileParse},
      {"FROM a\nENV A=1 B", "Dockerfile parse error at line 2: Syntax error - can't find = in \"B\". Must be of the form: name=value",
       Errc::DockerfileParse},
      {"FROM a\nENV A=\"open", "Dockerfile parse error at line 2: unexpected end of statement while looking for matching double-quote",
       Errc::DockerfileParse},
      {"FROM a\nRUN <<EOF\necho\n", "Dockerfile parse error at line 2: unterminated here-document 'EOF'", Errc::DockerfileParse},
      {"FROM a\nCOPY <<EOF /x\nhi\nEOF", "Dockerfile parse error at line 2: Invalid instruction 'COPY': here-documents as sources are not supported",
       Errc::InvalidInstruction},
      {"# escape=x\nFROM a", "Dockerfile parse error at line 1: invalid escape token 'x' does not match ` or \\", Errc::DockerfileParse},
      {"# escape=`\n# escape=\\\nFROM a", "Dockerfile parse error at line 2: only one escape parser directive can be used",
       Errc::DockerfileParse},
      {"FROM a\nUSER \xff", "Dockerfile parse error at line 2: invalid UTF-8 text", Errc::DockerfileParse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto df = parse_dockerfile(c.text);
    ASSERT_FALSE(df);
    EXPECT_EQ(df.error().message(), c.message);
    EXPECT_EQ(df.error().code(), make_error_code(c.outer));
    EXPECT_TRUE(df.error().has(c.inner));
  }
}

TEST(DockerfileParserTest, VariablesStayAsWrittenWithoutExpansion) {
  run_cases({
      {"env reference", "ENV A=${B:-x} C=$D", {R"(Env(EnvInstruction { vars: {"A": "${B:-x}", "C": "$D"} }))"}},
      {"workdir reference", "WORKDIR /app/$NAME", {R"(Workdir("/app/$NAME"))"}},
      {"unterminated brace kept", "USER ${oops", {R"(User("${oops"))"}},
  });
}

TEST(DockerfileParserTest, BuildArgumentsAreSubstitutedWhereABuildExpandsThem) {
  ParseOptions options;
  options.expand_variables = true;
  options.build_args = {{"VERSION", "2"}, {"NODE_ENV", "development"}, {"UNDECLARED", "no"}};
  auto df = parse_dockerfile(
      "ARG VERSION=1\n"
      "ARG REGISTRY=example.com\n"
      "ARG NODE_ENV=production\n"
      "FROM ${REGISTRY}/base:${VERSION} AS first\n"
      "ENV HOME_DIR=/home/app\n"
      "WORKDIR $HOME_DIR/$VERSION\n"  // global ARG not re-declared: empty in the stage
      "ARG VERSION\n"
      "ARG NODE_ENV\n"
      "ARG EMPTY\n"
      "ARG DERIVED=v${VERSION}-${EMPTY:-none}\n"
      "ENV NODE_ENV=${NODE_ENV} PATH=/x:$PATH EMPTY=[$EMPTY] U=$UNDECLARED LIT=\\$HOME_DIR Q='$U'\n"
      "LABEL version=$VERSION quoted='$VERSION' escaped=\\$VERSION\n"
      "COPY --chown=${DERIVED} app-$VERSION.tgz /opt/$DERIVED/\n"
      "RUN echo $VERSION\n"
      "EXPOSE ${PORT:-8080}\n"
      "FROM first\n"
      "USER ${NODE_ENV}\n",
      options);
  ASSERT_TRUE(df) << df.error().flat();
  ASSERT_EQ(df->stages.size(), 2u);
  EXPECT_EQ(debug_text(df->stages[0].base_image), R"(Registry { image: "example.com/base", tag: Some("2"), digest: None })");
  EXPECT_EQ(stage_texts(*df),
            (std::vector<std::string>{
                R"(Env(EnvInstruction { vars: {"HOME_DIR": "/home/app"} }))",
                R"(Workdir("/home/app/"))",
                R"(Arg(ArgInstruction { name: "VERSION", default: None }))",
                R"(Arg(ArgInstruction { name: "NODE_ENV", default: None }))",
                R"(Arg(ArgInstruction { name: "EMPTY", default: None }))",
                R"(Arg(ArgInstruction { name: "DERIVED", default: Some("v2-none") }))",
                // An undeclared variable in ENV is left for the image's own
                // environment; a declared ARG without value is empty; a "$"
                // of text is "$$", so it cannot pass for a reference.
                R"(Env(EnvInstruction { vars: {"EMPTY": "[]", "LIT": "$$HOME_DIR", "NODE_ENV": "development", "PATH": "/x:$PATH", "Q": "$$U", "U": "$UNDECLARED"} }))",
                R"(Label({"escaped": "$VERSION", "quoted": "$VERSION", "version": "2"}))",
                R"(Copy(CopyInstruction { sources: ["app-2.tgz"], destination: "/opt/v2-none/", from: None, chown: Some("v2-none"), chmod: None, link: false, exclude: [] }))",
                // RUN keeps its text; the ARGs not shadowed by ENV reach its
                // environment, their values never shown.
                R"(Run(RunInstruction { command: Shell("echo $VERSION"), mounts: [], network: None, security: None, build_args: ["VERSION=…", "DERIVED=…"] }))",
                R"(Expose(ExposeInstruction { port: 8080, protocol: Tcp }))",
            }));
  // A stage built from a stage starts with its environment; ARGs do not carry.
  EXPECT_EQ(stage_texts(*df, 1), (std::vector<std::string>{R"(User("development"))"}));
}

// The base image's environment counts as ENV from before the stage: every
// instruction that expands variables sees it, and it wins over an ARG of the
// same name, as in a Dockerfile build through buildah.
TEST(DockerfileParserTest, BaseImageEnvironmentIsSeenByEveryInstruction) {
  ParseOptions options;
  options.expand_variables = true;
  options.base_environments[0] = {{"HOME", "/home/u"}, {"VAR", "base"}, {"PORT", "8443"}, {"PRICE", "5$"}};
  auto df = parse_dockerfile(
      "FROM base\n"
      "ARG VAR=arg\n"
      "WORKDIR $HOME\n"
      "ENV X=${VAR:-x} Y=${VAR:+w} Z=${NOPE:-z} P=$PRICE\n"
      "LABEL home=$HOME\n"
      "USER ${VAR}\n"
      "EXPOSE $PORT\n"
      "FROM base\n"
      "WORKDIR /$HOME\n",
      options);
  ASSERT_TRUE(df) << df.error().flat();
  EXPECT_EQ(stage_texts(*df),
            (std::vector<std::string>{
                R"(Arg(ArgInstruction { name: "VAR", default: Some("arg") }))",
                R"(Workdir("/home/u"))",
                // In ENV values a "$" of text is held as "$$".
                R"(Env(EnvInstruction { vars: {"P": "5$$", "X": "base", "Y": "w", "Z": "z"} }))",
                R"(Label({"home": "/home/u"}))",
                R"(User("base"))",
                R"(Expose(ExposeInstruction { port: 8443, protocol: Tcp }))",
            }));
  // Another stage sees only its own base's environment (none given here).
  EXPECT_EQ(stage_texts(*df, 1), (std::vector<std::string>{R"(Workdir("/"))"}));
  // ENV keeps the order the variables were written in.
  EXPECT_EQ(df->stages[0].instructions[2].get<InstructionKind::Env>().names_in_order(),
            (std::vector<std::string>{"X", "Y", "Z", "P"}));
}

// A build reads its recipe before any base image is known, then again for
// each stage with that stage's base environment: in the first reading an
// EXPOSE port that only a base image's variable can give is left out, not
// an error; once the stage's environment is known it is read, or refused.
TEST(DockerfileParserTest, ExposeOfABaseImageVariableWaitsForItsEnvironment) {
  const std::string text = "FROM base\nEXPOSE $PORT 80\nFROM other\nEXPOSE ${LATER}/udp\n";
  ParseOptions options;
  options.expand_variables = true;
  options.base_environments_later = true;
  auto first = parse_dockerfile(text, options);
  ASSERT_TRUE(first) << first.error().flat();
  EXPECT_EQ(stage_texts(*first), (std::vector<std::string>{R"(Expose(ExposeInstruction { port: 80, protocol: Tcp }))"}));
  EXPECT_TRUE(stage_texts(*first, 1).empty());

  options.base_environments[0] = {{"PORT", "8443"}};
  auto stage0 = parse_dockerfile(text, options);
  ASSERT_TRUE(stage0) << stage0.error().flat();
  EXPECT_EQ(stage_texts(*stage0), (std::vector<std::string>{R"(Expose(ExposeInstruction { port: 8443, protocol: Tcp }))",
                                                            R"(Expose(ExposeInstruction { port: 80, protocol: Tcp }))"}));
  // The second stage's base has no such variable: now it is an error.
  options.base_environments[1] = {{"HOME", "/"}};
  EXPECT_FALSE(parse_dockerfile(text, options));
  // Without a later reading, and for a port written plainly, as before.
  options.base_environments.clear();
  options.base_environments_later = false;
  EXPECT_FALSE(parse_dockerfile(text, options));
  options.base_environments_later = true;
  EXPECT_FALSE(parse_dockerfile("FROM base\nEXPOSE eighty\n", options));
}

TEST(DockerfileParserTest, GlobalArgumentsNeedADeclarationInTheStage) {
  ParseOptions options;
  options.expand_variables = true;
  auto df = parse_dockerfile("ARG MODE=prod\nFROM a\nENV A=${MODE} B=$OTHER\nARG MODE\nENV C=$MODE\n", options);
  ASSERT_TRUE(df) << df.error().flat();
  // Before the stage declares it the global ARG is empty, never its own name.
  EXPECT_EQ(stage_texts(*df), (std::vector<std::string>{R"(Env(EnvInstruction { vars: {"A": "", "B": "$OTHER"} }))",
                                                        R"(Arg(ArgInstruction { name: "MODE", default: None }))",
                                                        R"(Env(EnvInstruction { vars: {"C": "prod"} }))"}));
}

TEST(DockerfileParserTest, ExpansionErrors) {
  ParseOptions options;
  options.expand_variables = true;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FROM a\nARG X\nWORKDIR ${X:?must be set}", "Dockerfile parse error at line 3: Variable expansion failed: X: must be set"},
      {"FROM a\nWORKDIR ${X", "Dockerfile parse error at line 2: Variable expansion failed: missing '}' in '${X'"},
      {"FROM a\nWORKDIR ${X/a/b}", "Dockerfile parse error at line 2: Variable expansion failed: unsupported modifier in '${X/a/b}'"},
      {"FROM a\nWORKDIR ${}", "Dockerfile parse error at line 2: Variable expansion failed: bad substitution '${}'"},
      {"ARG B\nFROM $B", "Dockerfile parse error at line 2: base name ($B) should not be blank"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    auto df = parse_dockerfile(text, options);
    ASSERT_FALSE(df);
    EXPECT_EQ(df.error().message(), message);
  }
}

}  // namespace
}  // namespace korvan::builder
