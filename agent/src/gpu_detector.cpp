#include "agent/src/gpu_detector.hpp"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "agent/src/oci_files.hpp"
#include "core/src/process.hpp"
#include "observability/src/log.hpp"

namespace korvan::agent {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The file's trimmed content; nothing when it cannot be read.
std::optional<std::string> read_trimmed(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return trim(lossy_utf8(out.str()));
}

std::string vendor_of(const std::optional<std::string>& id) {
  if (id == "0x10de") return "nvidia";
  if (id == "0x1002") return "amd";
  if (id == "0x8086") return "intel";
  return "unknown";
}

std::string default_model(const std::string& vendor) {
  if (vendor == "nvidia") return "NVIDIA GPU";
  if (vendor == "amd") return "AMD GPU";
  if (vendor == "intel") return "Intel GPU";
  return "Unknown GPU";
}

// Directory entries in listing order, without "." and "..".
std::vector<std::string> list_dir(const fs::path& dir, bool* ok = nullptr) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (ok) *ok = d != nullptr;
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

// The largest memory region of the PCI "resource" file, in MiB.
std::uint64_t largest_region_mb(const fs::path& device) {
  std::ifstream in(device / "resource");
  if (!in) return 0;
  std::uint64_t largest = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string start_text, end_text;
    if (!(fields >> start_text >> end_text)) continue;
    auto start = parse_hex(start_text);
    auto end = parse_hex(end_text);
    if (!start || !end || *end <= *start) continue;
    largest = std::max(largest, *end - *start + 1);
  }
  return largest / (1024 * 1024);
}

std::string model_of(const fs::path& device, const std::string& vendor, std::size_t n,
                     const std::vector<std::string>& nvidia_names) {
  if (auto label = read_trimmed(device / "label"); label && !label->empty()) return *label;
  for (const auto& entry : list_dir(device / "drm")) {
    if (entry.size() < 4 || entry.compare(0, 4, "card") != 0) continue;
    if (auto name = read_trimmed(device / "drm" / entry / "device" / "product_name"); name && !name->empty())
      return *name;
  }
  if (vendor == "nvidia" && n < nvidia_names.size() && !nvidia_names[n].empty()) return nvidia_names[n];
  return default_model(vendor);
}

std::uint64_t memory_of(const fs::path& device, const std::string& vendor, std::size_t n,
                        const std::vector<std::uint64_t>& nvidia_memory) {
  if (vendor == "nvidia" && n < nvidia_memory.size() && nvidia_memory[n] != 0) return nvidia_memory[n];
  if (vendor == "amd") {
    if (auto text = read_trimmed(device / "mem_info_vram_total")) {
      if (auto bytes = parse_u64(*text)) return *bytes / (1024 * 1024);
    }
  }
  return largest_region_mb(device);
}

}  // namespace

std::vector<std::string> query_nvidia_smi(const std::string& field, const GpuDetectOptions& options) {
  core::ProcessOptions proc;
  proc.argv = {options.nvidia_smi, "--query-gpu=" + field, "--format=csv,noheader,nounits"};
  proc.err = core::Stdio::null();
  proc.timeout = std::chrono::seconds(30);
  auto out = core::run_process_sync(proc);
  if (!out || !out->success()) return {};
  std::vector<std::string> lines;
  // split_lines gives views into its argument: the text must live through the loop.
  const std::string text = lossy_utf8(out->out);
  for (auto line : split_lines(text)) lines.push_back(trim(line));
  return lines;
}

std::vector<GpuInfo> detect_gpus(const GpuDetectOptions& options) {
  bool listed = false;
  auto entries = list_dir(options.pci_devices, &listed);
  if (!listed) return {};

  const auto names = query_nvidia_smi("name", options);
  std::vector<std::uint64_t> memories;
  for (const auto& line : query_nvidia_smi("memory.total", options)) memories.push_back(parse_u64(line).value_or(0));

  std::vector<GpuInfo> gpus;
  for (const auto& entry : entries) {
    const fs::path device = options.pci_devices / entry;
    auto cls = read_trimmed(device / "class");
    if (!cls || cls->size() < 6 || (cls->compare(0, 6, "0x0300") != 0 && cls->compare(0, 6, "0x0302") != 0))
      continue;
    GpuInfo gpu;
    gpu.vendor = vendor_of(read_trimmed(device / "vendor"));
    const auto n = static_cast<std::size_t>(
        std::count_if(gpus.begin(), gpus.end(), [&](const GpuInfo& g) { return g.vendor == gpu.vendor; }));
    gpu.pci_bus_id = lossy_utf8(entry);
    gpu.model = model_of(device, gpu.vendor, n, names);
    gpu.memory_mb = memory_of(device, gpu.vendor, n, memories);
    if (gpu.vendor == "nvidia") {
      gpu.device_path = "/dev/nvidia" + std::to_string(n);
    } else {
      gpu.device_path = "/dev/dri/card" + std::to_string(n);
      gpu.render_path = "/dev/dri/renderD" + std::to_string(n + 128);
    }
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

}  // namespace korvan::agent

namespace korvan::agent {

void log_detected_gpus(const std::vector<GpuInfo>& gpus) {
  constexpr std::string_view kTarget = "korvan_agent::gpu_detector";
  if (gpus.empty()) {
    KORVAN_INFO(kTarget, "No GPUs detected on this node");
    return;
  }
  for (const auto& g : gpus)
    KORVAN_INFO(kTarget, "Detected GPU",
                {{"pci_bus_id", g.pci_bus_id},
                 {"vendor", g.vendor},
                 {"model", g.model},
                 {"memory_mb", g.memory_mb},
                 {"device_path", g.device_path}});
}

}  // namespace korvan::agent
