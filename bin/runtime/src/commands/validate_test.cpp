// Runs the built program on spec files: `validate` and `deploy --dry-run`.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/src/support.hpp"

namespace korvan::cli {
namespace {

using korvan::testing::korvan_binary;
using korvan::testing::run_command;
using korvan::testing::TempDir;
using korvan::testing::write_file;

TEST(ValidateCommand, PrintsVerdictAndPlan) {
  struct Case {
    std::string name;
    std::string services;
    std::string plan;  // after "Services: N\n\n"
  };
  const Case cases[] = {
      {"defaults only", "  web: {image: {name: nginx}}\n",
       "  Service: web\n    Image: nginx\n    Type: Service\n    Scale: adaptive (1-10 replicas)\n\n"},
      {"cpu only", "  web: {image: {name: n}, resources: {cpu: 2}, scale: {mode: fixed, replicas: 3}}\n",
       "  Service: web\n    Image: n\n    Type: Service\n    Scale: fixed (3 replicas)\n    Resources: cpu=2\n\n"},
      {"memory only", "  web: {image: {name: n}, resources: {memory: 512Mi}, scale: [manual]}\n",
       "  Service: web\n    Image: n\n    Type: Service\n    Scale: manual\n    Resources: memory=512Mi\n\n"},
      {"endpoints and dependencies",
       "  db: {image: {name: pg}, rtype: job}\n"
       "  web: {image: {name: n}, resources: {cpu: 0.5, memory: 1Gi},\n"
       "        endpoints: [{name: http, protocol: http, port: 8080}, {name: q, protocol: udp, port: 53, expose: public}],\n"
       "        depends: [{service: db}, {service: db, condition: started}]}\n",
       "  Service: db\n    Image: pg\n    Type: Job\n    Scale: adaptive (1-10 replicas)\n\n"
       "  Service: web\n    Image: n\n    Type: Service\n    Scale: adaptive (1-10 replicas)\n"
       "    Resources: cpu=0.5 memory=1Gi\n    Endpoints:\n      - http (Http:8080, Internal)\n"
       "      - q (Udp:53, Public)\n    Dependencies:\n      - db (Healthy)\n      - db (Started)\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "app.korvan.yml", "version: v1\ndeployment: demo\nservices:\n" + c.services);
    auto r = run_command({korvan_binary().string(), "validate", (dir / "app.korvan.yml").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("Services: ")),
              "Spec validation: PASSED\n\n=== Deployment Plan ===\nDeployment: demo\nVersion: v1\n");
    EXPECT_EQ(r.out.substr(r.out.find("\n\n", r.out.find("Services: ")) + 2), c.plan);
  }
}

TEST(ValidateCommand, NoServicesAndTheExampleSpec) {
  TempDir dir;
  write_file(dir / "x.korvan.yml", "version: v1\ndeployment: demo\n");
  auto r = run_command({korvan_binary().string(), "validate", (dir / "x.korvan.yml").string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Spec validation: PASSED\n\n=== Deployment Plan ===\nDeployment: demo\nVersion: v1\nServices: 0\n\n");

  auto example = run_command(
      {korvan_binary().string(), "validate", (korvan::testing::source_dir() / "examples/webapp.korvan.yml").string()});
  EXPECT_EQ(example.exit_code, 0) << example.out << example.err;
  EXPECT_NE(example.out.find("Spec validation: PASSED\n"), std::string::npos);
  EXPECT_NE(example.out.find("Services: 3\n"), std::string::npos);
}

TEST(ValidateCommand, FailuresPrintTheVerdictAndTheReport) {
  TempDir dir;
  const auto path = (dir / "bad.korvan.yml").string();
  write_file(path, "version: v1\ndeployment: demo\nservices:\n  web: {image: {name: n}, depends: [{service: db}]}\n");
  auto r = run_command({korvan_binary().string(), "validate", path});
  EXPECT_EQ(r.exit_code, 1);
  // The verdict on standard output, the error once on standard error.
  EXPECT_EQ(r.out, "Spec validation: FAILED\n");
  EXPECT_EQ(r.err.substr(r.err.find("Error: ")),
            "Error: Failed to parse spec file: " + path +
                "\n\nCaused by:\n"
                "    Validation error: dependency references unknown service 'db' at services.web.depends\n");

  // Discovery failures print no verdict.
  TempDir empty;
  auto none = run_command({"/bin/sh", "-c", "cd '" + empty.path().string() + "' && exec '" +
                                                korvan_binary().string() + "' validate"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("No deployment spec found."), std::string::npos);
}

// Storage targets that meet the container's own mounts cannot be created,
// whatever the kind of storage: validate refuses them, naming the field;
// the paths beside them that do come up pass.
TEST(ValidateCommand, StorageTargetsTheContainerNeeds) {
  struct Case {
    std::string target;
    std::string taken;  // what the report names; empty: it passes
  };
  const std::string proc = "/proc: the container's process file system, which takes no other mount";
  const std::string device = "a device the runtime makes in every container";
  const std::string pts = "/dev/pts: the container's terminal file system, where no directory can be made";
  const std::string mqueue = "/dev/mqueue: the container's message queue file system, where no directory can be made";
  const Case cases[] = {
      {"/proc", proc},
      {"/proc/sys", proc},  // a directory procfs has: still its own
      {"/proc/self", proc},
      {"/dev", "/dev: the container's device directory, which the runtime fills"},
      {"/dev/null", "/dev/null: " + device},
      {"/dev/null/x", "/dev/null: " + device},
      {"/dev/ptmx", "/dev/ptmx: " + device},
      {"/dev/pts/x", pts},
      {"/dev/mqueue/x", mqueue},
      {"/etc/resolv.conf", "/etc/resolv.conf: the file through which replicas find the deployment's DNS server"},
      // These come up.
      {"/dev/shm", ""},
      {"/dev/shm/x", ""},
      {"/dev/pts", ""},
      {"/dev/mqueue", ""},
      {"/dev/data", ""},
      {"/dev/nullx", ""},  // a sibling of a taken name, not below it
      {"/processes", ""},
      {"/sys", ""},
      {"/sys/fs/cgroup", ""},
      {"/etc", ""},
  };
  for (const auto& c : cases) {
    for (const std::string kind : {"{type: tmpfs", "{type: anonymous", "{type: named, name: data"}) {
      SCOPED_TRACE(c.target + " as " + kind);
      TempDir dir;
      const auto path = (dir / "app.korvan.yml").string();
      write_file(path, "version: v1\ndeployment: demo\nservices:\n  web:\n    image: {name: n}\n"
                       "    storage:\n      - {type: tmpfs, target: /scratch}\n      - " +
                           kind + ", target: " + c.target + "}\n");
      auto r = run_command({korvan_binary().string(), "validate", path});
      if (c.taken.empty()) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        continue;
      }
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "Spec validation: FAILED\n");
      EXPECT_NE(r.err.find("Validation error: storage target '" + c.target +
                           "' cannot be mounted: it is taken by the container's own mounts (" + c.taken +
                           ") at services.web.storage[1].target\n"),
                std::string::npos)
          << r.err;
    }
  }
}

// deploy reads the spec with the same checks: a storage target the
// container's own mounts need ends it before anything is made.
TEST(DeployCommand, RefusesAStorageTargetTheContainerNeeds) {
  TempDir dir;
  const auto path = (dir / "app.korvan.yml").string();
  write_file(path, "version: v1\ndeployment: demo\nservices:\n  web:\n    image: {name: n}\n"
                   "    storage: [{type: tmpfs, target: /dev}]\n");
  auto r = run_command({korvan_binary().string(), "--runtime", "oci", "--state-dir", (dir / "state").string(),
                        "--host-network", "deploy", path});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Validation error: storage target '/dev' cannot be mounted: it is taken by the container's "
                       "own mounts (/dev: the container's device directory, which the runtime fills) at "
                       "services.web.storage[0].target\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "state")) << "nothing was made";
}

TEST(DeployCommand, DryRunPrintsThePlanThroughThePlainPrinter) {
  TempDir dir;
  write_file(dir / "app.korvan.yml",
             "version: v1\ndeployment: demo\nservices:\n"
             "  web: {image: {name: nginx}, endpoints: [{name: h, protocol: http, port: 8080, expose: public}]}\n"
             "  db: {image: {name: pg}, scale: {mode: fixed, replicas: 2}}\n");
  auto r = run_command({korvan_binary().string(), "deploy", "--dry-run", (dir / "app.korvan.yml").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Output is not a terminal: no escape sequences.
  EXPECT_EQ(r.out,
            "\n=== Deployment Plan ===\nDeployment: demo\nVersion: v1\nServices: 2\n\n"
            "  Service: db\n    Image: pg\n    Scale: fixed(2)\n\n"
            "  Service: web\n    Image: nginx\n    Scale: adaptive(1-10)\n    Endpoints:\n      - Http:8080 (Public)\n\n");

  write_file(dir / "bad.korvan.yml", "version: v1\n");
  auto bad = run_command({korvan_binary().string(), "deploy", "--dry-run", (dir / "bad.korvan.yml").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("YAML parse error: missing field `deployment` at line 1 column 1"), std::string::npos);
}

}  // namespace
}  // namespace korvan::cli
