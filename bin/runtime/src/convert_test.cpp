#include "bin/runtime/src/convert.hpp"

#include <gtest/gtest.h>

#include "bin/runtime/src/errors.hpp"

namespace korvan::cli {
namespace {

// Parse results built by hand: the conversion must not trust that the parser
// and the records agree.
ArgMatches with(std::vector<std::pair<std::string, std::vector<ArgValue>>> values) {
  ArgMatches m;
  for (auto& [id, v] : values) m.set(id, std::move(v));
  return m;
}

ArgMatches group_with(std::string sub, ArgMatches sub_matches) {
  ArgMatches m;
  m.set_subcommand(std::move(sub), std::move(sub_matches));
  return m;
}

TEST(Conversion, GroupErrorsNameWhatIsMissing) {
  struct Case {
    const char* name;
    ArgMatches matches;
    Errc code;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"no subcommand", ArgMatches{}, Errc::MissingSubcommand,
                   "a subcommand is required but one was not provided"});
  cases.push_back({"unknown subcommand", group_with("upload", ArgMatches{}),
                   Errc::UnknownSubcommand, "the subcommand 'upload' wasn't recognized"});
  cases.push_back({"case differs", group_with("Build", ArgMatches{}), Errc::UnknownSubcommand,
                   "the subcommand 'Build' wasn't recognized"});
  // The first field that fails ends the conversion, even if later ones are set.
  cases.push_back({"export without name",
                   group_with("export", with({{"wasm_file", {std::string("a.wasm")}},
                                              {"output", {std::string("out")}}})),
                   Errc::MissingArgument, "the following required argument was not provided: name"});
  cases.push_back({"value of the wrong type",
                   group_with("build", with({{"context", {std::uint64_t{1}}}})),
                   Errc::MissingArgument,
                   "the following required argument was not provided: context"});
  cases.push_back({"flag without its boolean",
                   group_with("build", with({{"context", {std::string(".")}},
                                             {"target", {std::string("preview2")}}})),
                   Errc::MissingArgument,
                   "the following required argument was not provided: optimize"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = wasm_command_from_matches(c.matches);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().has(c.code));
  }
}

TEST(Conversion, OptionalFieldsStayAbsentAndListsEmpty) {
  auto m = group_with("push", with({{"wasm_file", {std::string("f")}},
                                    {"reference", {std::string("r")}}}));
  auto r = wasm_command_from_matches(m);
  ASSERT_TRUE(r) << r.error().flat();
  EXPECT_TRUE(*r == WasmCommands(WasmPushArgs{"f", "r", std::nullopt, std::nullopt}));

  auto n = group_with("join", with({{"leader_addr", {std::string("l")}},
                                    {"token", {std::string("t")}},
                                    {"advertise_addr", {std::string("a")}},
                                    {"mode", {std::string("full")}}}));
  auto node = node_command_from_matches(n);
  ASSERT_TRUE(node) << node.error().flat();
  EXPECT_TRUE(std::get<NodeJoinArgs>(*node).services.empty());

  // A number too wide for its field is a disagreement, not a silent wrap.
  auto port = group_with("access", with({{"endpoint", {std::string("db")}},
                                         {"local_port", {std::uint64_t{70000}}},
                                         {"ttl", {std::string("1h")}}}));
  auto t = tunnel_command_from_matches(port);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "the following required argument was not provided: local_port");
}

TEST(Conversion, TopLevelNeedsEveryGlobalValue) {
  auto m = with({{"runtime", {std::string("auto")}}});
  auto r = cli_from_matches(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the following required argument was not provided: state_dir");
}

}  // namespace
}  // namespace korvan::cli
