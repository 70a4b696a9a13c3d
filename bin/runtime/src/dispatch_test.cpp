#include "bin/runtime/src/dispatch.hpp"

#include <gtest/gtest.h>

#include "bin/runtime/src/commands/manager.hpp"
#include "bin/runtime/src/errors.hpp"
#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

Cli with_switches(bool background, bool detach, bool no_tui) {
  Cli cli;
  cli.background = background;
  cli.detach = detach;
  cli.no_tui = no_tui;
  return cli;
}

TEST(DeployChoices, ModeFollowsTheSwitchesPerCommand) {
  struct Case {
    bool background, detach;
    DeployMode deploy, up;
  };
  const Case cases[] = {
      {false, false, DeployMode::Foreground, DeployMode::Foreground},
      // deploy ignores --background.
      {true, false, DeployMode::Foreground, DeployMode::Background},
      {false, true, DeployMode::Detach, DeployMode::Detach},
      // up: --background wins over --detach.
      {true, true, DeployMode::Detach, DeployMode::Background},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "background=" << c.background << " detach=" << c.detach);
    Cli cli = with_switches(c.background, c.detach, false);
    EXPECT_EQ(deploy_mode_for_deploy(cli), c.deploy);
    EXPECT_EQ(deploy_mode_for_up(cli), c.up);
  }
}

TEST(DeployChoices, TerminalViewOnlyOnATerminalWithoutNoTui) {
  EXPECT_TRUE(use_terminal_view(with_switches(false, false, false), true));
  EXPECT_FALSE(use_terminal_view(with_switches(false, false, true), true));
  EXPECT_FALSE(use_terminal_view(with_switches(false, false, false), false));
}

TEST(Dispatch, UnavailableCommandsNameThemselves) {
  // Arms whose subsystem is missing answer with the command's own name.
  struct Case {
    Commands command;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ValidateArgs{}, "validate is not available yet"},
      {TokenCommands(TokenInfoArgs{}), "token info is not available yet"},
      {NodeCommands(NodeSetModeArgs{}), "node set-mode is not available yet"},
      {NodeCommands(NodeGenerateJoinTokenArgs{}),
       "node generate-join-token is not available yet"},
      {WasmCommands(WasmPushArgs{}), "wasm push is not available yet"},
      {TunnelCommands(TunnelAccessArgs{}), "tunnel access is not available yet"},
      {SpecCommands(SpecDumpArgs{}), "spec dump is not available yet"},
      {ManagerCommands(ManagerStopArgs{}), "manager stop is not available yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    core::Error e = not_available(command_path(c.command));
    EXPECT_EQ(e.message(), c.message);
    EXPECT_TRUE(e.has(Errc::NotAvailable));
    EXPECT_TRUE(e.causes().empty());
  }
}

TEST(Dispatch, RunsTheArmOfTheCommand) {
  Cli cli;
  cli.command = RuntimesArgs{};
  EXPECT_TRUE(core::block_on(run(std::move(cli))));
  testing::TempDir dir;
  Cli init;
  init.command = ManagerCommands(ManagerInitArgs{dir.path(), 3000, false, std::nullopt});
  EXPECT_TRUE(core::block_on(run(std::move(init))));
  EXPECT_TRUE(std::filesystem::exists(dir / "manager.korvan.yml"));
}

core::Status run_manager_init(ManagerInitArgs args) {
  Cli cli;
  cli.command = ManagerCommands(std::move(args));
  return core::block_on(run(std::move(cli)));
}

TEST(ManagerInit, WritesTheSpecWithPortAndVersion) {
  testing::TempDir dir;
  ASSERT_TRUE(run_manager_init({dir.path(), 8080, false, "1.2.0"}));
  std::string text = testing::read_file(dir / "manager.korvan.yml");
  EXPECT_EQ(text, manager_spec_text("1.2.0", 8080));
  EXPECT_NE(text.find("      name: " + std::string(kManagerImageRepository) + ":1.2.0\n"),
            std::string::npos);
  EXPECT_NE(text.find("        port: 8080\n"), std::string::npos);
  EXPECT_NE(text.find("        url: http://localhost:8080/health\n"), std::string::npos);
}

TEST(ManagerInit, SpecTextIsTheFixedDocument) {
  EXPECT_EQ(manager_spec_text("latest", 3000),
            "version: v1\n"
            "deployment: korvan-manager\n"
            "\n"
            "services:\n"
            "  manager:\n"
            "    rtype: service\n"
            "    image:\n"
            "      name: ghcr.io/korvan-project/korvan-manager:latest\n"
            "      pull_policy: always\n"
            "    resources:\n"
            "      cpu: 0.5\n"
            "      memory: 256Mi\n"
            "    endpoints:\n"
            "      - name: http\n"
            "        protocol: http\n"
            "        port: 3000\n"
            "        expose: public\n"
            "    scale:\n"
            "      mode: fixed\n"
            "      replicas: 1\n"
            "    health:\n"
            "      check:\n"
            "        type: http\n"
            "        url: http://localhost:3000/health\n");
}

TEST(ManagerInit, CreatesMissingFoldersAndReplacesAnExistingFileOnlyWhenForced) {
  testing::TempDir dir;
  auto out = dir / "a/b/c";
  ASSERT_TRUE(run_manager_init({out, 3000, false, std::nullopt}));
  const std::string edited = "old content that is longer than the new one" + std::string(2000, 'x');
  testing::write_file(out / "manager.korvan.yml", edited);
  auto kept = run_manager_init({out, 3001, true, std::nullopt});
  ASSERT_FALSE(kept.has_value()) << "--deploy does not deploy over an existing spec either";
  EXPECT_EQ(kept.error().flat(), "Spec file " + (out / "manager.korvan.yml").string() +
                                     " already exists; use --force to overwrite it");
  EXPECT_EQ(testing::read_file(out / "manager.korvan.yml"), edited);
  ASSERT_TRUE(run_manager_init({out, 3001, false, std::nullopt, true}));
  EXPECT_EQ(testing::read_file(out / "manager.korvan.yml"), manager_spec_text("latest", 3001));
}

TEST(ManagerInit, FileSystemFailuresCarryTheirContext) {
  testing::TempDir dir;
  testing::write_file(dir / "plain", "x");
  struct Case {
    std::filesystem::path output;
    std::string message;
    std::string cause;
  };
  const Case cases[] = {
      // Something exists at the path already: nothing is created, the write fails.
      {dir / "plain", "Failed to write spec file: " + (dir / "plain/manager.korvan.yml").string(),
       "Not a directory (os error 20)"},
      {dir / "plain/sub", "Failed to create output directory: " + (dir / "plain/sub").string(),
       "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output.string());
    auto st = run_manager_init({c.output, 3000, false, std::nullopt});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    ASSERT_EQ(st.error().causes().size(), 1u);
    EXPECT_EQ(st.error().causes()[0], c.cause);
  }
}

}  // namespace
}  // namespace korvan::cli
