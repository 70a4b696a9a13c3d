#include "agent/src/bundle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/src/cgroups_stats.hpp"
#include "agent/src/storage_manager.hpp"
#include "agent/testing/oci_test_rootfs.hpp"
#include "agent/src/runtimes/oci_cli.hpp"
#include "agent/src/seccomp_profile.hpp"
#include "core/src/process.hpp"
#include "spec/src/types.hpp"
#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using spec::ServiceSpec;
using spec::StorageSpec;

ServiceSpec service() {
  ServiceSpec s;
  s.image.name = "registry.local/app:1";
  return s;
}

// Tests fix the capabilities the agent holds, so results do not depend on the host.
std::set<std::string> all_capabilities() {
  return {known_capabilities().begin(), known_capabilities().end()};
}

json build(const ServiceSpec& s, BundleBuilder b = {}) {
  if (!b.available_capabilities) b.available_capabilities = all_capabilities();
  auto doc = build_oci_spec(b, ContainerId("web", 1), s, b.volume_paths);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().flat());
  return doc ? *doc : json();
}

std::string build_error(const ServiceSpec& s, BundleBuilder b = {}) {
  if (!b.available_capabilities) b.available_capabilities = all_capabilities();
  auto doc = build_oci_spec(b, ContainerId("web", 1), s, b.volume_paths);
  EXPECT_FALSE(doc.has_value());
  return doc ? "" : doc.error().flat();
}

// Compares as plain JSON: key order is not part of the format.
void expect_json(const json& got, const std::string& expected) {
  EXPECT_EQ(nlohmann::json::parse(got.dump()), nlohmann::json::parse(expected)) << got.dump(2);
}

TEST(BundleTest, DefaultServiceGivesTheFullDocument) {
  // No image configuration, no command, no storage: every default at once.
  auto s = service();
  s.env = {{"A", "1"}};
  BundleBuilder b;
  b.cgroups_path = "/korvan/web-1";
  json doc = build(s, b);
  // The filter has its own test; here it only has to be the one for the
  // default capabilities.
  EXPECT_EQ(doc["linux"]["seccomp"], seccomp_profile(default_capabilities()));
  doc["linux"].erase("seccomp");
  expect_json(doc, R"({
    "ociVersion": "1.0.2",
    "process": {
      "terminal": false,
      "user": {"uid": 0, "gid": 0},
      "args": ["/bin/sh"],
      "env": ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TERM=xterm", "A=1"],
      "cwd": "/",
      "capabilities": {
        "bounding": ["CAP_CHOWN","CAP_DAC_OVERRIDE","CAP_FSETID","CAP_FOWNER","CAP_MKNOD","CAP_NET_RAW",
                     "CAP_SETGID","CAP_SETUID","CAP_SETFCAP","CAP_SETPCAP","CAP_NET_BIND_SERVICE",
                     "CAP_SYS_CHROOT","CAP_KILL","CAP_AUDIT_WRITE"],
        "effective": ["CAP_CHOWN","CAP_DAC_OVERRIDE","CAP_FSETID","CAP_FOWNER","CAP_MKNOD","CAP_NET_RAW",
                      "CAP_SETGID","CAP_SETUID","CAP_SETFCAP","CAP_SETPCAP","CAP_NET_BIND_SERVICE",
                      "CAP_SYS_CHROOT","CAP_KILL","CAP_AUDIT_WRITE"],
        "inheritable": [],
        "permitted": ["CAP_CHOWN","CAP_DAC_OVERRIDE","CAP_FSETID","CAP_FOWNER","CAP_MKNOD","CAP_NET_RAW",
                      "CAP_SETGID","CAP_SETUID","CAP_SETFCAP","CAP_SETPCAP","CAP_NET_BIND_SERVICE",
                      "CAP_SYS_CHROOT","CAP_KILL","CAP_AUDIT_WRITE"],
        "ambient": []
      },
      "rlimits": [{"type": "RLIMIT_NOFILE", "hard": 1024, "soft": 1024}],
      "noNewPrivileges": true
    },
    "root": {"path": "rootfs", "readonly": false},
    "hostname": "web-rep-1",
    "mounts": [
      {"destination": "/proc", "type": "proc", "source": "proc", "options": ["nosuid","noexec","nodev"]},
      {"destination": "/dev", "type": "tmpfs", "source": "tmpfs",
       "options": ["nosuid","strictatime","mode=755","size=65536k"]},
      {"destination": "/dev/pts", "type": "devpts", "source": "devpts",
       "options": ["nosuid","noexec","newinstance","ptmxmode=0666","mode=0620","gid=5"]},
      {"destination": "/dev/shm", "type": "tmpfs", "source": "shm",
       "options": ["nosuid","noexec","nodev","mode=1777","size=65536k"]},
      {"destination": "/dev/mqueue", "type": "mqueue", "source": "mqueue", "options": ["nosuid","noexec","nodev"]},
      {"destination": "/sys", "type": "sysfs", "source": "sysfs", "options": ["nosuid","noexec","nodev","ro"]},
      {"destination": "/sys/fs/cgroup", "type": "cgroup", "source": "cgroup",
       "options": ["nosuid","noexec","nodev","relatime","ro"]}
    ],
    "annotations": {},
    "linux": {
      "resources": {"devices": [
        {"allow": false, "access": "rwm"},
        {"allow": true, "type": "c", "major": 1, "minor": 3, "access": "rwm"},
        {"allow": true, "type": "c", "major": 1, "minor": 5, "access": "rwm"},
        {"allow": true, "type": "c", "major": 1, "minor": 7, "access": "rwm"},
        {"allow": true, "type": "c", "major": 1, "minor": 8, "access": "rwm"},
        {"allow": true, "type": "c", "major": 1, "minor": 9, "access": "rwm"},
        {"allow": true, "type": "c", "major": 5, "minor": 0, "access": "rwm"},
        {"allow": true, "type": "c", "major": 5, "minor": 1, "access": "rwm"},
        {"allow": true, "type": "c", "major": 5, "minor": 2, "access": "rwm"},
        {"allow": true, "type": "c", "major": 136, "access": "rwm"}
      ], "pids": {"limit": 4096}},
      "namespaces": [{"type": "pid"}, {"type": "ipc"}, {"type": "uts"}, {"type": "mount"}, {"type": "network"},
                     {"type": "cgroup"}],
      "maskedPaths": ["/proc/acpi","/proc/asound","/proc/kcore","/proc/keys","/proc/latency_stats",
                      "/proc/timer_list","/proc/timer_stats","/proc/sched_debug","/proc/scsi","/sys/firmware"],
      "readonlyPaths": ["/proc/bus","/proc/fs","/proc/irq","/proc/sys","/proc/sysrq-trigger","/sys/fs/cgroup"],
      "cgroupsPath": "/korvan/web-1"
    }
  })");
}

TEST(BundleTest, ProcessTakesOverridesThenServiceThenImage) {
  ::setenv("KORVAN_BUNDLE_TEST_HOME", "/home/agent", 1);
  ::setenv("KORVAN_BUNDLE_TEST_EMPTY", "", 1);
  ::unsetenv("KORVAN_BUNDLE_TEST_UNSET");
  auto image = [](auto fill) {
    registry::ImageConfig c;
    fill(c);
    return c;
  };
  struct Case {
    const char* name;
    std::function<void(ServiceSpec&, BundleBuilder&)> setup;
    std::function<void(const json& process)> check;
  };
  std::vector<Case> cases = {
      {"user 1000 gives uid and gid 1000",
       [&](auto&, auto& b) { b.image_config = image([](auto& c) { c.user = "1000"; }); },
       [](const json& p) { EXPECT_EQ(p["user"], json({{"uid", 1000}, {"gid", 1000}})); }},
      {"user 1000:50", [&](auto&, auto& b) { b.image_config = image([](auto& c) { c.user = "1000:50"; }); },
       [](const json& p) { EXPECT_EQ(p["user"], json({{"uid", 1000}, {"gid", 50}})); }},
      {"user 1000:staff", [&](auto&, auto& b) { b.image_config = image([](auto& c) { c.user = "1000:staff"; }); },
       [](const json& p) { EXPECT_EQ(p["user"], json({{"uid", 1000}, {"gid", 0}})); }},
      {"user by name is root", [&](auto&, auto& b) { b.image_config = image([](auto& c) { c.user = "app"; }); },
       [](const json& p) { EXPECT_EQ(p["user"], json({{"uid", 0}, {"gid", 0}})); }},
      {"image env, no default PATH, service variable replaces and moves",
       [&](auto& s, auto& b) {
         b.image_config = image([](auto& c) { c.env = std::vector<std::string>{"PATH=/opt/bin", "A=1", "A=dup"}; });
         s.env = {{"A", "2"}};
       },
       [](const json& p) { EXPECT_EQ(p["env"], json({"PATH=/opt/bin", "TERM=xterm", "A=2"})); }},
      {"service may override a default",
       [&](auto& s, auto&) { s.env = {{"TERM", "dumb"}}; },
       [](const json& p) {
         EXPECT_EQ(p["env"], json({"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "TERM=dumb"}));
       }},
      {"$E: references the agent's environment; $S: and short values stay literal",
       [&](auto& s, auto& b) {
         s.env = {{"X", "$E:KORVAN_BUNDLE_TEST_HOME"}};
         b.extra_env = {{"Y", "$S:secret"}, {"Z", "$E"}, {"X", "extra-wins"}};
       },
       [](const json& p) {
         auto env = p["env"].get<std::vector<std::string>>();
         EXPECT_EQ(std::vector<std::string>(env.end() - 3, env.end()),
                   (std::vector<std::string>{"Y=$S:secret", "Z=$E", "X=extra-wins"}));
       }},
      {"empty agent variable is an empty value",
       [&](auto& s, auto&) { s.env = {{"E", "$E:KORVAN_BUNDLE_TEST_EMPTY"}}; },
       [](const json& p) { EXPECT_EQ(p["env"].back(), "E="); }},
      {"entrypoint and args", [&](auto& s, auto&) {
         s.command.entrypoint = std::vector<std::string>{"/app"};
         s.command.args = std::vector<std::string>{"-v"};
       },
       [](const json& p) { EXPECT_EQ(p["args"], json({"/app", "-v"})); }},
      {"args alone do not get the image entrypoint",
       [&](auto& s, auto& b) {
         s.command.args = std::vector<std::string>{"-v"};
         b.image_config = image([](auto& c) { c.entrypoint = std::vector<std::string>{"/entry"}; });
       },
       [](const json& p) { EXPECT_EQ(p["args"], json({"-v"})); }},
      {"empty args fall through to the image",
       [&](auto& s, auto& b) {
         s.command.args = std::vector<std::string>{};
         b.image_config = image([](auto& c) {
           c.entrypoint = std::vector<std::string>{"/entry"};
           c.cmd = std::vector<std::string>{"run"};
           c.working_dir = "/srv";
         });
       },
       [](const json& p) {
         EXPECT_EQ(p["args"], json({"/entry", "run"}));
         EXPECT_EQ(p["cwd"], "/srv");
       }},
      {"empty entrypoint gives empty args", [&](auto& s, auto&) { s.command.entrypoint = std::vector<std::string>{}; },
       [](const json& p) { EXPECT_EQ(p["args"], json::array()); }},
      {"builder overrides win",
       [&](auto& s, auto& b) {
         s.command.entrypoint = std::vector<std::string>{"/app"};
         s.command.workdir = "/work";
         b.args = std::vector<std::string>{"/override"};
         b.cwd = "/o";
       },
       [](const json& p) {
         EXPECT_EQ(p["args"], json({"/override"}));
         EXPECT_EQ(p["cwd"], "/o");
       }},
      {"present empty workdir beats the image",
       [&](auto& s, auto& b) {
         s.command.workdir = "";
         b.image_config = image([](auto& c) { c.working_dir = "/srv"; });
       },
       [](const json& p) { EXPECT_EQ(p["cwd"], ""); }},
      {"capabilities are normalised, unknown ones skipped",
       [&](auto& s, auto&) { s.capabilities = {"net_admin", "CAP_SYS_TIME", "nonsense", "sys_time"}; },
       [](const json& p) {
         for (const char* set : {"bounding", "effective", "permitted"})
           EXPECT_EQ(p["capabilities"][set], json({"CAP_NET_ADMIN", "CAP_SYS_TIME"})) << set;
         EXPECT_EQ(p["capabilities"]["inheritable"], json::array());
         EXPECT_EQ(p["noNewPrivileges"], false);
       }},
      {"only unknown capabilities give empty sets",
       [&](auto& s, auto&) { s.capabilities = {"nonsense"}; },
       [](const json& p) {
         EXPECT_EQ(p["capabilities"]["bounding"], json::array());
         EXPECT_EQ(p["noNewPrivileges"], false);
       }},
      {"privileged gets all 41",
       [&](auto& s, auto&) { s.privileged = true; },
       [](const json& p) {
         EXPECT_EQ(p["capabilities"]["effective"].size(), 41u);
         EXPECT_EQ(p["noNewPrivileges"], false);
       }},
      {"privileged gets what the agent holds, no more",
       [&](auto& s, auto& b) {
         s.privileged = true;
         auto caps = all_capabilities();
         caps.erase("CAP_SYS_RESOURCE");
         b.available_capabilities = caps;
       },
       [](const json& p) {
         EXPECT_EQ(p["capabilities"]["bounding"].size(), 40u);
         for (const auto& c : p["capabilities"]["bounding"]) EXPECT_NE(c, "CAP_SYS_RESOURCE");
       }},
      {"a requested capability the agent lacks is dropped",
       [&](auto& s, auto& b) {
         s.capabilities = {"sys_resource", "net_admin"};
         b.available_capabilities = std::set<std::string>{"CAP_NET_ADMIN", "CAP_CHOWN"};
       },
       [](const json& p) { EXPECT_EQ(p["capabilities"]["permitted"], json({"CAP_NET_ADMIN"})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = service();
    BundleBuilder b;
    c.setup(s, b);
    auto doc = build(s, b);
    c.check(doc["process"]);
  }

  auto s = service();
  s.env = {{"Y", "$E:KORVAN_BUNDLE_TEST_UNSET"}};
  EXPECT_EQ(build_error(s),
            "Invalid spec: environment variable resolution failed: environment variable "
            "'KORVAN_BUNDLE_TEST_UNSET' referenced by $E:KORVAN_BUNDLE_TEST_UNSET is not set");
}

TEST(BundleTest, StorageMountsFollowTheList) {
  VolumePaths paths = {{"db", "/vol/db"}, {"_anon_data_db", "/vol/_anon/web-1-x"}, {s3_volume_key("logs", std::nullopt, std::nullopt), "/vol/s3mounts/logs"},
                       {s3_volume_key("logs", "app/", std::nullopt), "/vol/s3mounts/logs_app_"}};
  auto st = [](auto v) { return StorageSpec{v}; };
  struct Case {
    const char* name;
    StorageSpec entry;
    std::string mount;
  };
  std::vector<Case> cases = {
      {"bind ro", st(StorageSpec::Bind{"/srv/data", "/data", true}),
       R"({"destination":"/data","type":"none","source":"/srv/data","options":["rbind","ro"]})"},
      {"named rw", st(StorageSpec::Named{"db", "/var/lib/db", false, spec::StorageTier::Network}),
       R"({"destination":"/var/lib/db","type":"none","source":"/vol/db","options":["rbind","rw"]})"},
      {"anonymous is always rw", st(StorageSpec::Anonymous{"/data/db", spec::StorageTier::Local}),
       R"({"destination":"/data/db","type":"none","source":"/vol/_anon/web-1-x","options":["rbind","rw"]})"},
      {"tmpfs bare", st(StorageSpec::Tmpfs{"/tmp", std::nullopt, std::nullopt}),
       R"({"destination":"/tmp","type":"tmpfs","source":"tmpfs","options":["nosuid","nodev"]})"},
      {"tmpfs size and octal mode", st(StorageSpec::Tmpfs{"/cache", "64m", 1023}),
       R"({"destination":"/cache","type":"tmpfs","source":"tmpfs","options":["nosuid","nodev","size=64m","mode=1777"]})"},
      // The kernel reads "64m" but not "64Mi": the memory suffixes go as bytes.
      {"tmpfs size in Mi", st(StorageSpec::Tmpfs{"/cache", "64Mi", std::nullopt}),
       R"({"destination":"/cache","type":"tmpfs","source":"tmpfs","options":["nosuid","nodev","size=67108864"]})"},
      {"tmpfs mode 448", st(StorageSpec::Tmpfs{"/c", std::nullopt, 448}),
       R"({"destination":"/c","type":"tmpfs","source":"tmpfs","options":["nosuid","nodev","mode=700"]})"},
      {"s3 without prefix", st(StorageSpec::S3{"logs", std::nullopt, "/logs", true, std::nullopt, std::nullopt}),
       R"({"destination":"/logs","type":"none","source":"/vol/s3mounts/logs","options":["rbind","ro"]})"},
      {"s3 with prefix", st(StorageSpec::S3{"logs", "app/", "/l", false, std::nullopt, std::nullopt}),
       R"({"destination":"/l","type":"none","source":"/vol/s3mounts/logs_app_","options":["rbind","rw"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mounts = build_storage_mounts({c.entry}, paths);
    ASSERT_TRUE(mounts.has_value()) << mounts.error().flat();
    ASSERT_EQ(mounts->size(), 1u);
    expect_json((*mounts)[0], c.mount);
  }
  auto none = build_storage_mounts({}, paths);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // A whole service: the storage mounts come after the seven standard ones.
  auto s = service();
  s.storage = {cases[0].entry, cases[3].entry};
  BundleBuilder b;
  b.volume_paths = paths;
  auto doc = build(s, b);
  ASSERT_EQ(doc["mounts"].size(), 9u);
  EXPECT_EQ(doc["mounts"][7]["destination"], "/data");
  EXPECT_EQ(doc["mounts"][8]["destination"], "/tmp");

  struct Missing {
    StorageSpec entry;
    std::string error;
  };
  std::vector<Missing> missing = {
      {st(StorageSpec::Named{"cache", "/c", false, spec::StorageTier::Local}),
       "Invalid spec: volume 'cache' not prepared - ensure StorageManager.ensure_volume() was called"},
      {st(StorageSpec::Anonymous{"/other", spec::StorageTier::Local}), "Invalid spec: anonymous volume for '/other' not prepared"},
      {st(StorageSpec::S3{"b", std::nullopt, "/b", false, std::nullopt, std::nullopt}),
       "Invalid spec: S3 volume for bucket 'b' not mounted - ensure StorageManager.mount_s3() was called"},
  };
  for (const auto& m : missing) {
    SCOPED_TRACE(m.error);
    auto r = build_storage_mounts({cases[0].entry, m.entry, cases[3].entry}, paths);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().flat(), m.error);
  }
}

TEST(BundleTest, ParsesMemoryStrings) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
    std::string error;
  };
  std::vector<Case> cases = {
      {"512Mi", 536870912, ""},
      {"1Gi", 1073741824, ""},
      {"2G", 2000000000, ""},
      {"2g", 2000000000, ""},
      {"100", 100, ""},
      {"  1Ki \n", 1024, ""},
      {"+5K", 5000, ""},
      {"1Ti", 1099511627776, ""},
      {"1ki", std::nullopt, "invalid number: invalid digit found in string"},
      {"Ki", std::nullopt, "invalid number: cannot parse integer from empty string"},
      {"K", std::nullopt, "invalid number: cannot parse integer from empty string"},
      {"-1", std::nullopt, "invalid number: invalid digit found in string"},
      {"1.5Gi", std::nullopt, "invalid number: invalid digit found in string"},
      {"   ", std::nullopt, "empty memory string"},
      {"99999999999999999999", std::nullopt, "invalid number: number too large to fit in target type"},
      {"17179869184Gi", std::nullopt, "memory size does not fit in 64 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_memory_string(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r.has_value()) << r.error().flat();
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().flat(), c.error);
    }
  }
  auto s = service();
  s.resources.memory = "lots";
  EXPECT_EQ(build_error(s), "Invalid spec: invalid memory limit: invalid number: invalid digit found in string");
}

TEST(BundleTest, LinuxResourcesDevicesAndGpus) {
  // GPU nodes this host lacks, presented through the lookup.
  DeviceLookup lookup = [](const std::string& path) -> std::optional<HostDevice> {
    static const std::map<std::string, HostDevice> fake = {
        {"/dev/nvidiactl", {"c", 195, 255}}, {"/dev/nvidia-uvm", {"c", 510, 0}}, {"/dev/nvidia0", {"c", 195, 0}},
        {"/dev/dri/renderD128", {"c", 226, 128}}, {"/dev/dri/card0", {"c", 226, 0}}, {"/dev/kfd", {"c", 234, 0}}};
    if (auto it = fake.find(path); it != fake.end()) return it->second;
    return lookup_host_device(path);
  };
  auto rule_tail = [](const json& linux_section, std::size_t n) {
    const auto& rules = linux_section["resources"]["devices"];
    return json(std::vector<json>(rules.end() - static_cast<long>(n), rules.end()));
  };
  struct Case {
    const char* name;
    std::function<void(ServiceSpec&)> setup;
    bool host_network;
    std::function<void(const json&)> check;
  };
  std::vector<Case> cases = {
      {"host network drops the network namespace", [](auto&) {}, true,
       [](const json& l) { expect_json(l["namespaces"], R"([{"type":"pid"},{"type":"ipc"},{"type":"uts"},
                                                            {"type":"mount"},{"type":"cgroup"}])"); }},
      {"cpu 2 and memory", [](auto& s) { s.resources.cpu = 2.0; s.resources.memory = "512Mi"; }, false,
       [](const json& l) {
         expect_json(l["resources"]["cpu"], R"({"quota":200000,"period":100000})");
         // Swap counts into the limit: the replica cannot swap past it.
         expect_json(l["resources"]["memory"], R"({"limit":536870912,"swap":536870912})");
       }},
      {"cpu 0.25", [](auto& s) { s.resources.cpu = 0.25; }, false,
       [](const json& l) { EXPECT_EQ(l["resources"]["cpu"]["quota"], 25000); }},
      // The kernel refuses a quota under 1 ms: the 1 s period keeps 0.001 CPU exact.
      {"cpu 0.001", [](auto& s) { s.resources.cpu = 0.001; }, false,
       [](const json& l) { expect_json(l["resources"]["cpu"], R"({"quota":1000,"period":1000000})"); }},
      {"cpu 0.01 keeps the usual period", [](auto& s) { s.resources.cpu = 0.01; }, false,
       [](const json& l) { expect_json(l["resources"]["cpu"], R"({"quota":1000,"period":100000})"); }},
      {"huge cpu saturates", [](auto& s) { s.resources.cpu = 1e300; }, false,
       [](const json& l) { EXPECT_EQ(l["resources"]["cpu"]["quota"], std::numeric_limits<std::int64_t>::max()); }},
      {"device with read and write", [](auto& s) { s.devices = {{"/dev/null", true, true, false}}; }, false,
       [&](const json& l) {
         expect_json(rule_tail(l, 1), R"([{"allow":true,"type":"c","major":1,"minor":3,"access":"rw"}])");
         expect_json(l["devices"],
                     R"([{"path":"/dev/null","type":"c","major":1,"minor":3,"fileMode":438,"uid":0,"gid":0}])");
       }},
      {"device with no access flags gets rw, all three rwm",
       [](auto& s) { s.devices = {{"/dev/zero", false, false, false}, {"/dev/null", true, true, true}}; }, false,
       [&](const json& l) {
         EXPECT_EQ(rule_tail(l, 2)[0]["access"], "rw");
         EXPECT_EQ(rule_tail(l, 2)[1]["access"], "rwm");
         EXPECT_EQ(l["devices"].size(), 2u);
       }},
      {"missing device is skipped", [](auto& s) { s.devices = {{"/dev/korvan-no-such-device", true, true, false}}; },
       false,
       [](const json& l) {
         EXPECT_EQ(l["resources"]["devices"].size(), 10u);
         EXPECT_FALSE(l.contains("devices"));
       }},
      {"nvidia count 2 with one GPU present",
       [](auto& s) { s.resources.gpu = spec::GpuSpec{2, "nvidia"}; }, false,
       [&](const json& l) {
         expect_json(rule_tail(l, 2), R"([{"allow":true,"type":"c","major":195,"access":"rwm"},
                                          {"allow":true,"type":"c","major":510,"access":"rwm"}])");
         std::vector<std::string> paths;
         for (const auto& d : l["devices"]) paths.push_back(d["path"]);
         EXPECT_EQ(paths, (std::vector<std::string>{"/dev/nvidiactl", "/dev/nvidia-uvm", "/dev/nvidia0"}));
       }},
      {"amd", [](auto& s) { s.resources.gpu = spec::GpuSpec{1, "amd"}; }, false,
       [&](const json& l) {
         EXPECT_EQ(rule_tail(l, 2)[0]["major"], 226);
         EXPECT_EQ(rule_tail(l, 2)[1]["major"], 234);
         EXPECT_EQ(l["devices"].size(), 3u);
       }},
      {"upper-case vendor is an unknown vendor",
       [](auto& s) { s.resources.gpu = spec::GpuSpec{1, "NVIDIA"}; }, false,
       [&](const json& l) {
         EXPECT_EQ(rule_tail(l, 1)[0]["major"], 226);
         std::vector<std::string> paths;
         for (const auto& d : l["devices"]) paths.push_back(d["path"]);
         EXPECT_EQ(paths, (std::vector<std::string>{"/dev/dri/renderD128", "/dev/dri/card0"}));
       }},
      {"privileged with a GPU: allow-all rule, nodes still listed, nothing masked",
       [](auto& s) { s.privileged = true; s.resources.gpu = spec::GpuSpec{1, "nvidia"}; }, false,
       [](const json& l) {
         expect_json(l["resources"]["devices"], R"([{"allow":true,"access":"rwm"}])");
         EXPECT_EQ(l["devices"].size(), 3u);
         EXPECT_EQ(l["maskedPaths"], json::array());
         EXPECT_EQ(l["readonlyPaths"], json::array());
         EXPECT_FALSE(l["resources"].contains("pids")) << "no pids limit";
         expect_json(l["namespaces"], R"([{"type":"pid"},{"type":"ipc"},{"type":"uts"},{"type":"mount"},
                                          {"type":"network"}])");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = service();
    c.setup(s);
    auto l = build_linux_resources(c.host_network, s, lookup);
    ASSERT_TRUE(l.has_value()) << l.error().flat();
    c.check(*l);
  }
  auto s = service();
  s.privileged = true;
  auto doc = build(s);
  EXPECT_EQ(doc["mounts"][5]["options"], json({"nosuid", "noexec", "nodev"})) << "privileged /sys is writable";
  EXPECT_EQ(doc["mounts"][6]["type"], "cgroup2") << "privileged cgroups stay as they were";
  EXPECT_EQ(doc["mounts"][6]["options"], json({"nosuid", "noexec", "nodev", "relatime"}));
  EXPECT_FALSE(doc["linux"].contains("seccomp")) << "privileged runs unfiltered";
}

// Every kind of generated document must be one the real runtime runs.
TEST(BundleTest, RuncAcceptsEveryGeneratedBundle) {
  KORVAN_REQUIRE(korvan::testing::is_root(), "root (to run containers)");
  KORVAN_REQUIRE(korvan::testing::have_program("runc"), "runc");
  KORVAN_REQUIRE(oci_testing::have_static_busybox(), "busybox-static");
  ASSERT_TRUE(core::become_child_subreaper().has_value());
  korvan::testing::TempDir dir;
  fs::create_directories(dir / "state");
  fs::create_directories(dir / "host-data");
  fs::create_directories(dir / "volume");
  korvan::testing::write_file(dir / "host-data" / "hello", "from host");
  OciCliOptions opts;
  opts.binary = *find_oci_runtime();
  opts.root = dir / "state";
  OciCli cli(opts);

  auto st = [](auto v) { return StorageSpec{v}; };
  struct Case {
    const char* name;
    std::function<void(ServiceSpec&, BundleBuilder&)> setup;
    std::string script;  // run inside; exit 0 means the container saw what it should
  };
  std::vector<Case> cases = {
      {"defaults", [](auto&, auto&) {},
       "grep -q 'NoNewPrivs:.1' /proc/self/status && grep -q ' /sys sysfs ro' /proc/mounts && "
       "test \"$(hostname)\" = bundletest-rep-1 && test $(wc -l < /proc/net/dev) -eq 3 && "
       "grep -q 'Seccomp:.2' /proc/self/status && grep -qx '0::/' /proc/self/cgroup && "
       "! grep -v ':/$' /proc/self/cgroup && ! mkdir /sys/fs/cgroup/x 2>/dev/null && "
       "! unshare -U true 2>/dev/null"},
      {"privileged", [](auto& s, auto&) { s.privileged = true; },
       "grep -q 'NoNewPrivs:.0' /proc/self/status && grep -q ' /sys sysfs rw' /proc/mounts && "
       "grep -q 'Seccomp:.0' /proc/self/status && grep -q ' /sys/fs/cgroup cgroup2 rw' /proc/mounts"},
      // The filter stays, without the refusals CAP_SYS_ADMIN lifts.
      {"sys_admin", [](auto& s, auto&) { s.capabilities = {"sys_admin"}; },
       "grep -q 'Seccomp:.2' /proc/self/status && unshare -U true"},
      {"capabilities", [](auto& s, auto&) { s.capabilities = {"net_admin", "sys_time"}; },
       "grep -q 'CapEff:.0000000002001000' /proc/self/status"},
      {"host network", [](auto&, auto& b) { b.host_network = true; }, "test $(wc -l < /proc/net/dev) -gt 3"},
      {"resources", [](auto& s, auto&) { s.resources.cpu = 0.5; s.resources.memory = "64Mi"; }, "true"},
      {"devices", [](auto& s, auto&) { s.devices = {{"/dev/null", true, true, false}, {"/dev/zero", true, false, false}}; },
       "echo x > /dev/null && head -c 1 /dev/zero >/dev/null"},
      {"mounts",
       [&](auto& s, auto& b) {
         s.storage = {st(StorageSpec::Bind{(dir / "host-data").string(), "/data", true}),
                      st(StorageSpec::Named{"vol", "/vol", false, spec::StorageTier::Local}),
                      st(StorageSpec::Tmpfs{"/scratch", "1m", 448})};
         b.volume_paths = {{"vol", dir / "volume"}};
       },
       "test \"$(cat /data/hello)\" = 'from host' && ! touch /data/x 2>/dev/null && echo v > /vol/v && echo t > /scratch/t"},
      {"resolv.conf",
       [&](auto&, auto& b) {
         korvan::testing::write_file(dir / "resolv.conf", resolv_conf_text({core::IpAddr(boost::asio::ip::make_address("10.200.0.1")), "shop.local"}));
         b.resolv_conf = dir / "resolv.conf";
       },
       "grep -qx 'nameserver 10.200.0.1' /etc/resolv.conf && grep -qx 'search shop.local' /etc/resolv.conf && "
       "! (echo x >> /etc/resolv.conf) 2>/dev/null"},
      {"image defaults",
       [](auto&, auto& b) {
         registry::ImageConfig c;
         c.user = "1000:1000";
         c.working_dir = "/tmp";
         c.env = std::vector<std::string>{"FROM_IMAGE=1"};
         b.image_config = c;
       },
       "test \"$(id -u):$(pwd):$FROM_IMAGE\" = 1000:/tmp:1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "bundletest-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    fs::path bundle = dir / id;
    ASSERT_TRUE(oci_testing::make_busybox_rootfs(bundle / "rootfs"));
    auto s = service();
    BundleBuilder b;
    b.bundle_path = bundle;
    b.cgroups_path = oci_cgroups_path(id, false);
    b.args = std::vector<std::string>{"/bin/sh", "-c", c.script};
    c.setup(s, b);
    auto doc = build_oci_spec(b, ContainerId("bundletest", n), s, b.volume_paths);
    ASSERT_TRUE(doc.has_value()) << doc.error().flat();
    korvan::testing::write_file(bundle / "config.json", doc->dump(2));
    int out = ::open((bundle / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto created = cli.create(id, bundle, out, out, bundle / "pid", bundle / "log");
    ::close(out);
    ASSERT_TRUE(created.has_value()) << created.error().flat();
    ASSERT_TRUE(cli.start(id).has_value());
    pid_t pid = std::stoi(korvan::testing::read_file(bundle / "pid"));
    std::optional<core::ExitStatus> status;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!status && std::chrono::steady_clock::now() < end) {
      auto r = core::reap_child(pid);
      ASSERT_TRUE(r.has_value());
      status = *r;
      if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)cli.remove(id, true);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << korvan::testing::read_file(bundle / "out");
  }
}

}  // namespace
}  // namespace korvan::agent
