// A whole container life through korvan's OCI runtime (create from the cached
// busybox image, start, wait for /bin/true to end, remove) beside bare
// `runc run` of an identical bundle (the config.json our runtime wrote, over
// the same root file system), alternating in the same run. Prints the medians
// and our slowdown against runc, and the same life with start and clean-up
// through the runc command line, and with the image unpacked into each
// container's bundle instead of an overlay on the shared copy, for
// comparison. Needs root, runc and busybox-static.
//
//   oci_runtime_bench [--runs N]

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/testing/oci_test_image.hpp"
#include "agent/src/runtimes/oci.hpp"
#include "bench/bench_util.hpp"
#include "core/src/async.hpp"
#include "registry/src/cache.hpp"
#include "spec/src/types.hpp"
#include "testing/src/support.hpp"

namespace fs = std::filesystem;
using korvan::bench::Clock;
using namespace korvan;

namespace {

constexpr const char* kImage = "127.0.0.1:1/korvan/bench:1";

// Seconds spent in each step of one life.
struct Phases {
  double create = 0, start = 0, wait = 0, remove = 0;
};

// create -> start -> wait -> remove; false on any failure (printed).
bool our_life(core::AsyncRuntime& rt, agent::OciRuntime& oci, const agent::ContainerId& id,
              const spec::ServiceSpec& service, Phases& phases) {
  auto fail = [](const char* what, const core::Error& e) {
    std::fprintf(stderr, "%s failed: %s\n", what, e.flat().c_str());
    return false;
  };
  auto t = Clock::now();
  if (auto r = rt.block_on(oci.create_container(id, service)); !r) return fail("create", r.error());
  phases.create = korvan::bench::seconds_since(t);
  t = Clock::now();
  if (auto r = rt.block_on(oci.start_container(id)); !r) return fail("start", r.error());
  phases.start = korvan::bench::seconds_since(t);
  t = Clock::now();
  auto code = rt.block_on(oci.wait_container(id));
  if (!code) return fail("wait", code.error());
  phases.wait = korvan::bench::seconds_since(t);
  if (*code != 0) std::fprintf(stderr, "container exited with %d\n", *code);
  t = Clock::now();
  if (auto r = rt.block_on(oci.remove_container(id)); !r) return fail("remove", r.error());
  phases.remove = korvan::bench::seconds_since(t);
  return *code == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = korvan::bench::at_least_min_rounds(std::atoi(argv[++i]));
  if (::geteuid() != 0 || !korvan::testing::have_program("runc") || !agent::oci_testing::have_static_busybox()) {
    std::fprintf(stderr, "oci_runtime_bench needs root, runc and busybox-static\n");
    return 2;
  }

  korvan::testing::TempDir dir;
  auto rt = std::move(*core::AsyncRuntime::create(4));
  auto cache = std::make_shared<registry::MemoryBlobCache>();
  auto image = agent::oci_testing::make_busybox_image(dir / "image", {{"Cmd", {"/bin/sh"}}});
  if (!image || !rt->block_on(agent::oci_testing::store_image(*cache, kImage, *image))) {
    std::fprintf(stderr, "failed to build the test image\n");
    return 1;
  }
  agent::OciRuntimeConfig config;
  config.state_dir = dir / "containers";
  config.rootfs_dir = dir / "rootfs";
  config.bundle_dir = dir / "bundles";
  config.cache_dir = dir / "cache";
  config.volume_dir = dir / "volumes";
  config.cache = registry::CacheConfig{registry::MemoryCacheConfig{}};
  auto created = rt->block_on(agent::OciRuntime::create(config, cache));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().flat().c_str());
    return 1;
  }
  auto& oci = **created;
  spec::ServiceSpec service;
  service.image.name = kImage;
  service.command.entrypoint = std::vector<std::string>{"/bin/true"};

  // The reference bundle: exactly what our runtime writes, kept aside.
  const std::string prefix = "bench" + std::to_string(::getpid());
  agent::ContainerId probe(prefix + "probe", 1);
  if (!rt->block_on(oci.create_container(probe, service))) return 1;
  fs::path ref_bundle = dir / "reference-bundle";
  fs::copy(config.bundle_dir / probe.name(), ref_bundle, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  (void)rt->block_on(oci.remove_container(probe));
  fs::create_directories(dir / "reference-state");

  // The same life with start and clean-up through the runc command line, to
  // show what the in-process paths save.
  // A second runtime over the same image cache, with directories of its own
  // and `change` applied to its settings; nothing (said why) on failure.
  auto variant = [&](const std::string& name, auto change) -> std::shared_ptr<agent::OciRuntime> {
    auto cfg = config;
    cfg.state_dir = dir / (name + "-containers");
    cfg.bundle_dir = dir / (name + "-bundles");
    change(cfg);
    auto created = rt->block_on(agent::OciRuntime::create(cfg, cache));
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().flat().c_str());
      return nullptr;
    }
    return std::move(*created);
  };
  auto cli_runtime = variant("cli", [](agent::OciRuntimeConfig& c) { c.in_process_start_and_cleanup = false; });
  // And with each container unpacking the image into its own bundle, as
  // where overlay mounts are unavailable: what the shared overlay root costs
  // or saves against a plain directory.
  auto unshared_runtime = variant("unshared", [](agent::OciRuntimeConfig& c) { c.shared_image_roots = false; });
  if (!cli_runtime || !unshared_runtime) return 1;
  auto& oci_cli = *cli_runtime;
  auto& oci_unshared = *unshared_runtime;

  std::vector<double> ours, theirs, cli, unshared, unshared_creates, pair_ratios, creates, starts, waits, removes;
  auto reference_life = [&](int i) {
    // The same cgroup path scheme, a fresh id per run like ours.
    std::string ref_id = prefix + "ref-" + std::to_string(i + 1);
    auto start = Clock::now();
    int rc = korvan::bench::run({"runc", "--root", (dir / "reference-state").string(), "run", "--bundle",
                                 ref_bundle.string(), "--", ref_id});
    if (rc != 0) {
      std::fprintf(stderr, "runc run exited with %d\n", rc);
      return -1.0;
    }
    return korvan::bench::seconds_since(start);
  };
  for (int i = 0; i < runs + 1; ++i) {
    // Alternating which goes first, so that neither always finds the caches
    // the other warmed.
    double theirs_s = 0;
    if (i % 2 == 1 && (theirs_s = reference_life(i)) < 0) return 1;
    agent::ContainerId id(prefix, static_cast<std::uint32_t>(i + 1));
    auto start = Clock::now();
    Phases phases;
    if (!our_life(*rt, oci, id, service, phases)) return 1;
    double ours_s = korvan::bench::seconds_since(start);
    if (i % 2 == 0 && (theirs_s = reference_life(i)) < 0) return 1;

    agent::ContainerId cli_id(prefix + "cli", static_cast<std::uint32_t>(i + 1));
    Phases cli_phases;
    start = Clock::now();
    if (!our_life(*rt, oci_cli, cli_id, service, cli_phases)) return 1;
    double cli_s = korvan::bench::seconds_since(start);

    agent::ContainerId unshared_id(prefix + "plain", static_cast<std::uint32_t>(i + 1));
    Phases unshared_phases;
    start = Clock::now();
    if (!our_life(*rt, oci_unshared, unshared_id, service, unshared_phases)) return 1;
    double unshared_s = korvan::bench::seconds_since(start);
    if (i == 0) continue;  // warm-up
    unshared.push_back(unshared_s);
    unshared_creates.push_back(unshared_phases.create);
    ours.push_back(ours_s);
    theirs.push_back(theirs_s);
    pair_ratios.push_back(ours_s / theirs_s);
    cli.push_back(cli_s);
    creates.push_back(phases.create);
    starts.push_back(phases.start);
    waits.push_back(phases.wait);
    removes.push_back(phases.remove);
  }
  double o = korvan::bench::median(ours), t = korvan::bench::median(theirs), c = korvan::bench::median(cli);
  std::printf("%d samples each, medians; shared machine: figures are noisy\n", runs);
  korvan::bench::report("oci create+start+wait+remove /bin/true", o, "runc run", t);
  std::printf("%-44s slowdown %.2fx against runc run (goal at most 1.10x); median of pairwise slowdowns %.2fx\n",
              "", t > 0 ? o / t : 0.0, korvan::bench::median(pair_ratios));
  std::printf("%-44s create %.1f ms, start %.1f ms, wait %.1f ms, remove %.1f ms (medians)\n", "",
              korvan::bench::median(creates) * 1e3, korvan::bench::median(starts) * 1e3,
              korvan::bench::median(waits) * 1e3, korvan::bench::median(removes) * 1e3);
  korvan::bench::report("same, runc start/delete (command line)", c, "runc run", t);
  std::printf("%-44s slowdown %.2fx against runc run\n", "", t > 0 ? c / t : 0.0);
  const double u = korvan::bench::median(unshared);
  korvan::bench::report("same, image unpacked per container", u, "runc run", t);
  std::printf("%-44s slowdown %.2fx against runc run; create %.1f ms (median)\n", "", t > 0 ? u / t : 0.0,
              korvan::bench::median(unshared_creates) * 1e3);
  return 0;
}
