#include "registry/src/image_config.hpp"

#include <gtest/gtest.h>

namespace korvan::registry {
namespace {

using Strings = std::vector<std::string>;

TEST(ImageConfigDocument, ReadsTheConfigMember) {
  struct Case {
    const char* name;
    std::string text;
    ImageConfig expected;
  };
  ImageConfig all_absent;
  ImageConfig entry_only;
  entry_only.entrypoint = Strings{"/bin/app"};
  ImageConfig empty_env;
  empty_env.env = Strings{};
  ImageConfig positional;
  positional.entrypoint = Strings{"/e"};
  positional.working_dir = "/w";
  ImageConfig volumes;
  volumes.volumes = std::map<std::string, core::JsonValue>{
      {"/data", core::JsonValue::object({{"a", core::JsonValue::array({core::JsonValue::unsigned_int(1)})}})}};
  std::vector<Case> cases = {
      {"OCI members but no config", R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]},"history":[]})",
       all_absent},
      {"config null", R"({"config":null})", all_absent},
      {"config empty", R"({"config":{}})", all_absent},
      {"entrypoint with null cmd", R"({"config":{"Entrypoint":["/bin/app"],"Cmd":null}})", entry_only},
      {"empty env is present", R"({"config":{"Env":[]}})", empty_env},
      {"lower-case key is skipped", R"({"config":{"entrypoint":["x"]}})", all_absent},
      {"unknown deep member skipped", R"({"config":{"X":{"a":[[[{"b":[1,2,{"c":null}]}]]]}}})", all_absent},
      {"nested volume value kept", R"({"config":{"Volumes":{"/data":{"a":[1]}}}})", volumes},
      {"positional config", R"({"config":[["/e"],null,"/w",null,null,null,null,null,null]})", positional},
      {"array root holding null", R"([null])", all_absent},
      {"trailing whitespace", "{\"config\":null} \n\t", all_absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_image_config_document(c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().flat();
    EXPECT_EQ(doc->config.value_or(ImageConfig{}), c.expected);
  }
}

TEST(ImageConfigDocument, RefusesMalformedDocuments) {
  struct Case {
    const char* name;
    std::string text;
    std::string message_part;
  };
  std::vector<Case> cases = {
      {"duplicate User even after null", R"({"config":{"User":null,"User":"root"}})", "duplicate field `User`"},
      {"duplicate config", R"({"config":null,"config":null})", "duplicate field `config`"},
      {"Cmd as a string", R"({"config":{"Cmd":"sh"}})", "expected a sequence"},
      {"number among strings", R"({"config":{"Cmd":["sh",1]}})", "expected a string"},
      {"label value not a string", R"({"config":{"Labels":{"a":1}}})", "expected a string"},
      {"eight positional members", R"({"config":[null,null,null,null,null,null,null,null]})",
       "invalid length 8, expected struct ImageConfig"},
      {"config as a string", R"({"config":"x"})", "struct ImageConfig"},
      {"root as null", "null", "struct OciImageConfigRoot"},
      {"root as a number", "5", "struct OciImageConfigRoot"},
      {"empty array root", "[]", "invalid length 0, expected struct OciImageConfigRoot"},
      {"trailing characters", R"({"config":null} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_image_config_document(c.text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_NE(doc.error().message().find(c.message_part), std::string::npos) << doc.error().message();
    EXPECT_NE(doc.error().message().find(" at line "), std::string::npos) << doc.error().message();
  }
}

TEST(ImageConfig, FullCommandJoinsEntrypointAndCmd) {
  struct Case {
    std::optional<Strings> entrypoint, cmd, expected;
  };
  for (const auto& c : std::vector<Case>{
           {Strings{"/e"}, Strings{"a", "b"}, Strings{"/e", "a", "b"}},
           {std::nullopt, Strings{"sh"}, Strings{"sh"}},
           {Strings{"/e"}, std::nullopt, Strings{"/e"}},
           {std::nullopt, std::nullopt, std::nullopt},
           {Strings{}, Strings{"c"}, Strings{"c"}},
           {Strings{}, std::nullopt, Strings{}},
       }) {
    ImageConfig config;
    config.entrypoint = c.entrypoint;
    config.cmd = c.cmd;
    EXPECT_EQ(config.full_command(), c.expected);
  }
}

}  // namespace
}  // namespace korvan::registry
