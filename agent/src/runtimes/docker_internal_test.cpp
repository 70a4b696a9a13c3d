#include "agent/src/runtimes/docker_internal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <limits>
#include <nlohmann/json.hpp>

#include "agent/src/runtimes/docker_engine.hpp"
#include "spec/src/types.hpp"

namespace korvan::agent::docker {
namespace {

using nlohmann::json;

TEST(DockerTranslation, PullReferencesSplitIntoNameAndTag) {
  struct Case {
    const char* reference;
    PullTarget want;
  };
  const std::string digest = "busybox@sha256:" + std::string(64, 'a');
  const Case cases[] = {
      {"nginx", {"nginx", "latest"}},
      {"nginx:1.25", {"nginx", "1.25"}},
      {"10.0.0.5:5000/team/app", {"10.0.0.5:5000/team/app", "latest"}},
      {"10.0.0.5:5000/team/app:2.1", {"10.0.0.5:5000/team/app", "2.1"}},
      {digest.c_str(), {digest, ""}},
      {"app:", {"app", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(split_pull_reference(c.reference), c.want);
  }
}

TEST(DockerTranslation, OnlyPlainImageReferencesReachARequestPath) {
  struct Case {
    const char* reference;
    bool safe;
  };
  const Case cases[] = {
      {"busybox:latest", true},
      {"127.0.0.1:5000/team/app@sha256:abc", true},
      {"", false},
      {"../../containers/x", false},
      {"team/./app", false},
      {"team//app", false},
      {"app?x=1", false},
      {"app#frag", false},
      {"app name", false},
      {"app%2F..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(is_safe_image_reference(c.reference), c.safe);
  }
}

TEST(DockerTranslation, MemoryTextsBecomeByteCounts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> bytes;
  };
  const Case cases[] = {
      {"512Mi", 536870912},  {"512m", 536870912},     {"512MB", 536870912},   {"512MiB", 536870912},
      {"1G", 1073741824},    {"1.5Gi", 1610612736},   {" 64Mi\t", 67108864},  {"100", 100},
      {"-5", -5},            {"+7", 7},               {"1b", 1},              {"2k", 2048},
      {"1T", 1099511627776}, {"1.5", std::nullopt},   {"10X", std::nullopt},  {"", std::nullopt},
      {"-", std::nullopt},   {"1.2.3M", std::nullopt}, {"M", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"99999999999T", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(memory_bytes(c.text), c.bytes);
  }
}

TEST(DockerTranslation, DevicesAndGpus) {
  struct Case {
    const char* name;
    std::vector<spec::DeviceSpec> devices;
    std::optional<spec::GpuSpec> gpu;
    std::vector<DeviceMapping> want;
    bool unknown_vendor;
  };
  const Case cases[] = {
      {"device permissions",
       {{"/dev/a", true, true, false}, {"/dev/b", false, false, true}, {"/dev/c", false, false, false}},
       std::nullopt,
       {{"/dev/a", "rw"}, {"/dev/b", "m"}, {"/dev/c", "rw"}},
       false},
      {"amd, two", {}, spec::GpuSpec{2, "amd"},
       {{"/dev/kfd", "rwm"}, {"/dev/dri/renderD128", "rwm"}, {"/dev/dri/card0", "rwm"},
        {"/dev/dri/renderD129", "rwm"}, {"/dev/dri/card1", "rwm"}},
       false},
      {"intel, one", {}, spec::GpuSpec{1, "intel"}, {{"/dev/dri/renderD128", "rwm"}, {"/dev/dri/card0", "rwm"}}, false},
      {"vendor names are case-sensitive", {}, spec::GpuSpec{1, "NVIDIA"}, {{"/dev/dri/renderD128", "rwm"}}, true},
      {"nvidia goes through a device request", {}, spec::GpuSpec{1, "nvidia"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spec::ServiceSpec s;
    s.devices = c.devices;
    s.resources.gpu = c.gpu;
    bool unknown = false;
    EXPECT_EQ(device_mappings(s, unknown), c.want);
    EXPECT_EQ(unknown, c.unknown_vendor);
  }
}

TEST(DockerTranslation, CreateBodies) {
  spec::ServiceSpec bare;
  bare.image.name = "busybox:latest";
  auto minimal = json::parse(create_body(bare, {}));
  EXPECT_EQ(minimal, json::parse(R"({"Image":"busybox:latest","HostConfig":{"PidsLimit":4096,"PortBindings":{},
      "Privileged":false,"LogConfig":{"Type":"json-file","Config":{"max-size":"10485760","max-file":"2"}}}})"))
      << "the log is bounded whatever the daemon's default driver and limits";
  EXPECT_EQ(json::parse(create_body(bare, {}, std::nullopt, 4096))["HostConfig"]["LogConfig"]["Config"],
            json::parse(R"({"max-size":"4096","max-file":"2"})"));

  spec::ServiceSpec full = bare;
  full.command.entrypoint = std::vector<std::string>{"/bin/sh", "-c"};
  full.command.args = std::vector<std::string>{"echo hi"};
  full.command.workdir = "/tmp";
  full.endpoints.push_back({"web", spec::Protocol::Http, 8080});
  full.endpoints.push_back({"dns", spec::Protocol::Udp, 53});
  full.resources.cpu = 0.5;
  full.resources.memory = "64Mi";
  full.resources.gpu = spec::GpuSpec{2, "nvidia"};
  full.capabilities = {"NET_ADMIN"};
  full.privileged = true;
  full.devices.push_back({"/dev/fuse", true, true, true});
  auto body = json::parse(create_body(full, {"A=1", "SECRET=$S:token"}));
  EXPECT_EQ(body["Env"], json::parse(R"(["A=1","SECRET=$S:token"])"));
  EXPECT_EQ(body["Entrypoint"], json::parse(R"(["/bin/sh","-c"])"));
  EXPECT_EQ(body["Cmd"], json::parse(R"(["echo hi"])"));
  EXPECT_EQ(body["WorkingDir"], "/tmp");
  EXPECT_EQ(body["ExposedPorts"], json::parse(R"({"8080/tcp":{},"53/tcp":{}})"));
  const auto& host = body["HostConfig"];
  EXPECT_EQ(host["NanoCpus"], 500000000);
  EXPECT_EQ(host["Memory"], 67108864);
  EXPECT_EQ(host["PortBindings"], json::object()) << "replicas never publish ports on the host";
  EXPECT_EQ(host["Privileged"], true);
  EXPECT_FALSE(host.contains("PidsLimit")) << "a privileged container has no pids limit";
  EXPECT_EQ(host["CapAdd"], json::parse(R"(["NET_ADMIN"])"));
  EXPECT_EQ(host["Devices"],
            json::parse(R"([{"PathOnHost":"/dev/fuse","PathInContainer":"/dev/fuse","CgroupPermissions":"rwm"}])"));
  EXPECT_EQ(host["DeviceRequests"], json::parse(R"([{"Driver":"nvidia","Count":2,"Capabilities":[["gpu"]]}])"));
  EXPECT_FALSE(host.contains("NetworkMode"));

  ReplicaNetwork network{boost::asio::ip::make_address("10.200.0.1"), "shop.local"};
  auto with_dns = json::parse(create_body(bare, {}, network));
  EXPECT_EQ(with_dns["HostConfig"]["Dns"], json::parse(R"(["10.200.0.1"])"));
  EXPECT_EQ(with_dns["HostConfig"]["DnsSearch"], json::parse(R"(["shop.local"])"));
  EXPECT_EQ(with_dns["HostConfig"]["DnsOptions"], json::parse(R"(["ndots:4"])"));
  EXPECT_FALSE(minimal["HostConfig"].contains("Dns"));

  spec::ServiceSpec odd = bare;
  odd.resources.memory = "10X";
  odd.resources.cpu = std::numeric_limits<double>::quiet_NaN();
  auto odd_body = json::parse(create_body(odd, {}));
  EXPECT_FALSE(odd_body["HostConfig"].contains("Memory"));
  EXPECT_EQ(odd_body["HostConfig"]["NanoCpus"], 0);
}

TEST(DockerTranslation, InspectStates) {
  struct Case {
    const char* body;
    std::optional<ContainerState> want;  // nothing: an error
    bool no_state;
  };
  const Case cases[] = {
      {R"({"State":{"Status":"running"}})", ContainerState::running(), false},
      {R"({"State":{"Status":"paused"}})", ContainerState::running(), false},
      {R"({"State":{"Status":"restarting"}})", ContainerState::initializing(), false},
      {R"({"State":{"Status":"removing"}})", ContainerState::stopping(), false},
      {R"({"State":{"Status":"created"}})", ContainerState::pending(), false},
      {R"({"State":{"Status":""}})", ContainerState::pending(), false},
      {R"({"State":{}})", ContainerState::pending(), false},
      {R"({"State":{"Status":"exited","ExitCode":137}})", ContainerState::exited(137), false},
      {R"({"State":{"Status":"exited"}})", ContainerState::exited(0), false},
      {R"({"State":{"Status":"exited","ExitCode":4294967295}})", ContainerState::exited(-1), false},
      {R"({"State":{"Status":"dead","Error":"oom"}})", ContainerState::failed("oom"), false},
      {R"({"State":{"Status":"dead","Error":""}})", ContainerState::failed(""), false},
      {R"({"State":{"Status":"dead"}})", ContainerState::failed("container is dead"), false},
      {R"({"State":{"Status":"sleeping"}})", std::nullopt, false},
      {R"({"Id":"x"})", std::nullopt, true},
      {R"(not json)", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    bool no_state = false;
    auto got = state_of_inspect(c.body, no_state);
    EXPECT_EQ(no_state, c.no_state);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().flat();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

TEST(DockerTranslation, StatisticsSamples) {
  constexpr auto kNone = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* body;
    std::uint64_t cpu_usec, memory, limit;
  };
  const Case cases[] = {
      {R"({"cpu_stats":{"cpu_usage":{"total_usage":1999}},"memory_stats":{"usage":4096,"limit":8192}})", 1, 4096, 8192},
      {R"({"cpu_stats":{"cpu_usage":{"total_usage":999}}})", 0, 0, kNone},
      {R"({"cpu_stats":{},"memory_stats":{"usage":5}})", 0, 5, kNone},
      {R"({})", 0, 0, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = stats_of_answer(c.body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->cpu_usage_usec, c.cpu_usec);
    EXPECT_EQ(got->memory_bytes, c.memory);
    EXPECT_EQ(got->memory_limit, c.limit);
  }
}

TEST(DockerTranslation, ProcessIdsAndAddresses) {
  struct PidCase {
    const char* body;
    std::optional<std::uint32_t> pid;
  };
  const PidCase pids[] = {
      {R"({"State":{"Pid":4242}})", 4242u},
      {R"({"State":{"Pid":0}})", std::nullopt},
      {R"({"State":{"Pid":-3}})", std::nullopt},
      {R"({"State":{}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : pids) {
    SCOPED_TRACE(c.body);
    auto got = pid_of_inspect(c.body);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.pid);
  }

  struct IpCase {
    const char* name;
    const char* body;
    std::optional<std::string> ip;
  };
  const IpCase ips[] = {
      {"the bridge network", R"({"NetworkSettings":{"Networks":{"a":{"IPAddress":"10.0.0.9"},"bridge":{"IPAddress":"172.17.0.2"}}}})",
       "172.17.0.2"},
      {"podman's network", R"({"NetworkSettings":{"Networks":{"podman":{"IPAddress":"10.88.0.4"}}}})", "10.88.0.4"},
      {"first network by name with an address",
       R"({"NetworkSettings":{"Networks":{"zeta":{"IPAddress":"10.1.0.2"},"bridge":{"IPAddress":""},"alpha":{"IPAddress":""},"beta":{"IPAddress":"10.2.0.2"}}}})",
       "10.2.0.2"},
      {"IPv6", R"({"NetworkSettings":{"Networks":{"bridge":{"IPAddress":"fd00::2"}}}})", "fd00::2"},
      {"not an address", R"({"NetworkSettings":{"Networks":{"bridge":{"IPAddress":"300.1.1.1"}}}})", std::nullopt},
      {"no networks", R"({"NetworkSettings":{"Networks":{}}})", std::nullopt},
      {"none at all", R"({})", std::nullopt},
  };
  for (const auto& c : ips) {
    SCOPED_TRACE(c.name);
    auto got = address_of_inspect(c.body);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->has_value(), c.ip.has_value());
    if (c.ip) EXPECT_EQ((*got)->to_string(), *c.ip);
  }
}

TEST(DockerTranslation, ExitCodesOfWaitsAndExecs) {
  EXPECT_EQ(*exit_code_of_wait(R"({"StatusCode":0})"), 0);
  EXPECT_EQ(*exit_code_of_wait(R"({"StatusCode":1,"Error":null})"), 1);
  EXPECT_EQ(*exit_code_of_wait(R"({"StatusCode":0,"Error":{"Message":"ignored at 0"}})"), 0);
  auto failed = exit_code_of_wait(R"({"StatusCode":125,"Error":{"Message":"no such container"}})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().flat().find("no such container"), std::string::npos);
  EXPECT_EQ(*exit_code_of_exec(R"({"ExitCode":3,"Running":false})"), 3);
  EXPECT_EQ(*exit_code_of_exec(R"({"ExitCode":null})"), 0);
  EXPECT_EQ(*exit_code_of_exec(R"({})"), 0);
}

TEST(DockerTranslation, ListedNamesBecomeIdsOfOneDeployment) {
  const char* body = R"([
    {"Names":["/korvan.shop.web.2"]}, {"Names":["/korvan.shop.web.10"]}, {"Names":["/korvan.shop.api.1"]},
    {"Names":["/korvan.other.web.1"]}, {"Names":["/korvan.solo.1"]}, {"Names":["/unrelated"]},
    {"Names":["/korvan.shop.web.01"]}, {"Names":null}])";
  auto shop = ids_of_list(body, "shop");
  ASSERT_TRUE(shop.has_value());
  std::vector<ContainerId> want = {{"shop", "api", 1}, {"shop", "web", 2}, {"shop", "web", 10}};
  EXPECT_EQ(*shop, want);
  auto none = ids_of_list(body, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::vector<ContainerId>{ContainerId("solo", 1)});
}

TEST(DockerTranslation, ApiVersionsAreNegotiatedDownward) {
  struct Case {
    const char* engine;
    std::optional<std::string> agreed;  // nothing: refused
  };
  const Case cases[] = {
      {"1.41", "1.41"}, {"1.45", "1.45"}, {"1.52", "1.52"}, {"1.60", "1.52"}, {"2.0", "1.52"},
      {"1.40", std::nullopt}, {"1.9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    auto got = negotiate_docker_api_version(DockerApiVersion::parse(c.engine));
    ASSERT_EQ(got.has_value(), c.agreed.has_value());
    if (c.agreed) EXPECT_EQ(got->to_string(), *c.agreed);
    else EXPECT_NE(got.error().flat().find("older than 1.41"), std::string::npos) << got.error().flat();
  }
  EXPECT_EQ(negotiate_docker_api_version(std::nullopt)->to_string(), "1.52");
  for (const char* bad : {"", "1", "1.", ".1", "a.b", "1.2.3"})
    EXPECT_FALSE(DockerApiVersion::parse(bad).has_value()) << bad;
}

}  // namespace
}  // namespace korvan::agent::docker
