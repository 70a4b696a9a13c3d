#pragma once
// Test and benchmark support: a minimal container root file system made from
// the host's static busybox (Debian's busybox-static), and an OCI bundle
// around it written by the runtime's own `spec` template. Header-only so that
// it stays out of the agent library.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace korvan::agent::oci_testing {

inline const std::filesystem::path kBusybox = "/bin/busybox";

inline bool have_static_busybox() {
  std::error_code ec;
  return std::filesystem::is_regular_file(kBusybox, ec);
}

// Fills `rootfs` with /bin/busybox and one link per applet the tests use.
// Returns false when something could not be created.
inline bool make_busybox_rootfs(const std::filesystem::path& rootfs) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const char* d : {"bin", "proc", "sys", "dev", "tmp", "etc", "root"}) {
    fs::create_directories(rootfs / d, ec);
    if (ec) return false;
  }
  fs::copy_file(kBusybox, rootfs / "bin" / "busybox", fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  for (const char* applet : {"sh", "true", "false", "echo", "sleep", "cat", "ls", "kill", "dd", "head",
                             "yes", "env", "id", "pwd", "printf", "seq", "tail", "wc"}) {
    fs::path link = rootfs / "bin" / applet;
    fs::remove(link, ec);
    fs::create_symlink("busybox", link, ec);
    if (ec) return false;
  }
  std::ofstream(rootfs / "etc" / "passwd") << "root:x:0:0:root:/root:/bin/sh\n";
  std::ofstream(rootfs / "etc" / "group") << "root:x:0:\n";
  return true;
}

}  // namespace korvan::agent::oci_testing
