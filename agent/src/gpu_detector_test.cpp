#include "agent/src/gpu_detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "testing/src/support.hpp"

namespace korvan::agent {
namespace {

namespace fs = std::filesystem;
using korvan::testing::write_file;

// A fake PCI device directory: file name -> content.
using Device = std::map<std::string, std::string>;

class GpuDetectorTest : public ::testing::Test {
 protected:
  void add(const std::string& bus_id, const Device& files) {
    for (const auto& [name, content] : files) write_file(dir_ / "devices" / bus_id / name, content);
  }
  // An nvidia-smi stand-in answering the two queries.
  void fake_smi(const std::string& names, const std::string& memory, int code = 0) {
    write_file(dir_ / "nvidia-smi",
               "#!/bin/sh\ncase \"$1\" in\n  --query-gpu=name) printf '" + names + "' ;;\n"
               "  --query-gpu=memory.total) printf '" + memory + "' ;;\nesac\n"
               "[ \"$2\" = --format=csv,noheader,nounits ] || exit 9\nexit " + std::to_string(code) + "\n");
    fs::permissions(dir_ / "nvidia-smi", fs::perms::owner_all);
  }
  std::vector<GpuInfo> detect() {
    GpuDetectOptions o;
    o.pci_devices = dir_ / "devices";
    o.nvidia_smi = fs::exists(dir_ / "nvidia-smi") ? (dir_ / "nvidia-smi").string() : (dir_ / "absent").string();
    auto gpus = detect_gpus(o);
    std::sort(gpus.begin(), gpus.end(), [](const GpuInfo& a, const GpuInfo& b) { return a.pci_bus_id < b.pci_bus_id; });
    return gpus;
  }
  korvan::testing::TempDir dir_;
};

const std::string k16GiBRegion =
    "0x00000000fb000000 0x00000000fbffffff 0x0000000000040200\n"
    "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
    "0x0000003c00000000 0x0000003fffffffff 0x000000000014220c\n"
    "bad line\n";

TEST_F(GpuDetectorTest, NoDeviceTreeNoGpus) {
  GpuDetectOptions o;
  o.pci_devices = dir_ / "missing";
  EXPECT_TRUE(detect_gpus(o).empty());
}

TEST_F(GpuDetectorTest, NvidiaFromNvidiaSmiOrTheLargestRegion) {
  add("0000:01:00.0", {{"class", "0x030000\n"}, {"vendor", "0x10de\n"}, {"resource", k16GiBRegion}});
  add("0000:00:1f.0", {{"class", "0x020000\n"}, {"vendor", "0x8086\n"}});  // network
  add("0000:00:1e.0", {{"class", "0x038000\n"}, {"vendor", "0x1002\n"}});  // other display controller
  add("0000:00:1d.0", {{"class", "0x03\n"}, {"vendor", "0x1002\n"}});      // class too short

  auto without = detect();
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0], (GpuInfo{"0000:01:00.0", "nvidia", "NVIDIA GPU", 16384, "/dev/nvidia0", std::nullopt}));

  fake_smi("A100\\n", "40960\\n");
  EXPECT_EQ(detect(), (std::vector<GpuInfo>{{"0000:01:00.0", "nvidia", "A100", 40960, "/dev/nvidia0", std::nullopt}}));

  // A failing nvidia-smi is the same as none.
  fake_smi("A100\\n", "40960\\n", 1);
  EXPECT_EQ(detect()[0].model, "NVIDIA GPU");
  // Unparsable memory falls back to the region.
  fake_smi("A100\\n", "N/A\\n");
  EXPECT_EQ(detect()[0].memory_mb, 16384u);
}

TEST_F(GpuDetectorTest, ModelSourcesMemoryAndPerVendorNumbering) {
  add("0000:00:02.0", {{"class", "0x030000"}, {"vendor", "0x8086"}, {"label", "  \n"}});
  add("0000:00:03.0", {{"class", "0x030200"}, {"vendor", "0x8086"}, {"label", " Iris Xe \n"}});
  add("0000:03:00.0", {{"class", "0x030000"}, {"vendor", "0x1002"}, {"mem_info_vram_total", "8589934592\n"},
                       {"drm/renderD128/device/product_name", "not a card entry"},
                       {"drm/card0/device/product_name", "Radeon RX 6800\n"}});
  add("0000:04:00.0", {{"class", "0x030000"}, {"vendor", "0x1af4"}});
  add("0000:05:00.0", {{"class", "0x030000"}});  // unreadable vendor

  auto gpus = detect();
  ASSERT_EQ(gpus.size(), 5u);
  // A blank label is skipped; with nothing else the default name applies.
  EXPECT_EQ(gpus[0].model, "Intel GPU");
  EXPECT_EQ(gpus[1].model, "Iris Xe");
  EXPECT_EQ(gpus[2].model, "Radeon RX 6800");
  EXPECT_EQ(gpus[2].memory_mb, 8192u);
  EXPECT_EQ(gpus[3].vendor, "unknown");
  EXPECT_EQ(gpus[3].model, "Unknown GPU");
  EXPECT_EQ(gpus[4].vendor, "unknown");
  EXPECT_EQ(gpus[0].memory_mb, 0u) << "no resource file";

  // The listing order decides n within a vendor; the pairs are fixed.
  std::map<std::string, std::vector<std::string>> cards;
  for (const auto& g : gpus) {
    ASSERT_TRUE(g.render_path.has_value());
    auto n = std::stoi(g.device_path.substr(std::string("/dev/dri/card").size()));
    EXPECT_EQ(*g.render_path, "/dev/dri/renderD" + std::to_string(n + 128));
    cards[g.vendor].push_back(g.device_path);
  }
  for (auto& [vendor, paths] : cards) std::sort(paths.begin(), paths.end());
  EXPECT_EQ(cards["intel"], (std::vector<std::string>{"/dev/dri/card0", "/dev/dri/card1"}));
  EXPECT_EQ(cards["amd"], (std::vector<std::string>{"/dev/dri/card0"}));
  EXPECT_EQ(cards["unknown"], (std::vector<std::string>{"/dev/dri/card0", "/dev/dri/card1"}));
}

TEST(QueryNvidiaSmi, TrimmedLinesKeepingEmptyOnes) {
  korvan::testing::TempDir dir;
  write_file(dir / "smi", "#!/bin/sh\nprintf ' A100 \\n\\nH100\\r\\n'\n");
  fs::permissions(dir / "smi", fs::perms::owner_all);
  GpuDetectOptions o;
  o.nvidia_smi = (dir / "smi").string();
  EXPECT_EQ(query_nvidia_smi("name", o), (std::vector<std::string>{"A100", "", "H100"}));
  o.nvidia_smi = (dir / "missing").string();
  EXPECT_TRUE(query_nvidia_smi("name", o).empty());
}

// Real model names are longer than a string's inline buffer: each must come
// back whole, in order, whatever the number of lines.
TEST_F(GpuDetectorTest, RealLengthModelNamesReadWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> models;
  };
  const Case cases[] = {
      {"one", {"NVIDIA A100-SXM4-80GB"}},
      {"several", {"NVIDIA A100-SXM4-80GB", "NVIDIA H100 80GB HBM3", "NVIDIA GeForce RTX 4090",
                   "Tesla V100-SXM2-32GB-LS"}},
      {"long and short mixed", {"T4", "NVIDIA RTX A6000 Ada Generation Laptop GPU", "", "A10G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "devices");
    std::string names, memory;
    std::vector<GpuInfo> expected;
    for (std::size_t i = 0; i < c.models.size(); ++i) {
      const std::string bus = "0000:0" + std::to_string(i + 1) + ":00.0";
      add(bus, {{"class", "0x030200\n"}, {"vendor", "0x10de\n"}});
      names += c.models[i] + "\\n";
      memory += std::to_string(81920 + i) + "\\n";
      expected.push_back({bus, "nvidia", c.models[i].empty() ? "NVIDIA GPU" : c.models[i], 81920 + i,
                          "/dev/nvidia" + std::to_string(i), std::nullopt});
    }
    fake_smi(names, memory);
    GpuDetectOptions o;
    o.nvidia_smi = (dir_ / "nvidia-smi").string();
    std::vector<std::string> lines(c.models.begin(), c.models.end());
    EXPECT_EQ(query_nvidia_smi("name", o), lines);
    auto gpus = detect();
    // The n-th NVIDIA device in listing order takes the n-th name, memory and device node,
    // and the listing order is the directory's: compare the triples as a set.
    ASSERT_EQ(gpus.size(), expected.size());
    std::multiset<std::string> got_models, want_models;
    for (const auto& g : gpus) got_models.insert(g.model + "/" + std::to_string(g.memory_mb) + "/" + g.device_path);
    for (const auto& g : expected) want_models.insert(g.model + "/" + std::to_string(g.memory_mb) + "/" + g.device_path);
    EXPECT_EQ(got_models, want_models);
  }
}

}  // namespace
}  // namespace korvan::agent
