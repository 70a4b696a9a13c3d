#pragma once
// The host's GPUs, read from the PCI device tree and completed by
// `nvidia-smi` when it is installed. The node commands log the list and keep
// vendor, model and memory as the node's GPU summary; a deploy does not use it
// (its GPU devices come from the OCI runtime's own rules).
//
// Detection never fails: missing directories and files, unreadable contents,
// a missing or failing `nvidia-smi` and unparsable numbers give fewer devices,
// default model names and memory 0. It blocks the calling thread (file reads,
// two runs of `nvidia-smi`); call it from the blocking pool or a one-shot
// command.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvan::agent {

struct GpuInfo {
  std::string pci_bus_id;  // the device's directory name (its PCI address)
  std::string vendor;      // "nvidia", "amd", "intel" or "unknown"
  std::string model;
  std::uint64_t memory_mb = 0;  // MiB; 0 when unknown
  // "/dev/nvidia{n}", or "/dev/dri/card{n}" for other vendors; n counts the
  // vendor's GPUs in listing order from 0.
  std::string device_path;
  std::optional<std::string> render_path;  // "/dev/dri/renderD{n+128}"; none for NVIDIA

  bool operator==(const GpuInfo&) const = default;
};

struct GpuDetectOptions {
  std::filesystem::path pci_devices = "/sys/bus/pci/devices";
  std::string nvidia_smi = "nvidia-smi";  // looked up on PATH
};

// VGA-compatible (class 0x0300..) and 3D (0x0302..) controllers, in the
// listing order of the device directory.
std::vector<GpuInfo> detect_gpus(const GpuDetectOptions& options = {});

// What the node commands log of a detection: INFO "Detected GPU" per GPU
// (pci_bus_id, vendor, model, memory_mb, device_path), or INFO
// "No GPUs detected on this node".
void log_detected_gpus(const std::vector<GpuInfo>& gpus);

// `nvidia-smi --query-gpu={field} --format=csv,noheader,nounits`, its output
// split into trimmed lines; no lines when it cannot run or fails.
std::vector<std::string> query_nvidia_smi(const std::string& field, const GpuDetectOptions& options = {});

}  // namespace korvan::agent
