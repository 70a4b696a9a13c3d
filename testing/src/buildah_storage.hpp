#pragma once
// An isolated buildah store for one test process: a storage.conf naming the
// vfs driver with a graph root and run root in a temporary directory, chroot
// isolation and a registries.conf without search registries, all handed to
// buildah (and to every buildah this process starts) through the
// environment. Nothing touches the machine's own image store. Destroying it
// removes the store (after `buildah rm --all` so no mount stays behind).
//
// Under chroot isolation buildah exits as soon as a step's process does,
// without waiting for the step's output to be copied: on a loaded machine a
// line written just before the exit can be lost. Tests that look for a
// step's output let the step linger a moment (`sleep 0.3`) after writing.
//
// `busybox_image()` builds, once per store, a base image from scratch holding
// Debian's static busybox with its applets installed under /bin.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/src/support.hpp"

namespace korvan::testing {

class BuildahStorage {
 public:
  // True when buildah and /bin/busybox are there and we are root.
  static bool available();
  BuildahStorage();
  ~BuildahStorage();
  BuildahStorage(const BuildahStorage&) = delete;
  BuildahStorage& operator=(const BuildahStorage&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  // "K=V" entries that point a child process at this store.
  std::vector<std::string> env() const;
  // Runs buildah with `args` against this store.
  CommandResult buildah(const std::vector<std::string>& args) const;
  // "localhost/korvan-test-busybox:latest", built on first use.
  std::string busybox_image();
  // Adds the registry at `host` ("127.0.0.1:5000") as a plain-HTTP one.
  void allow_insecure_registry(const std::string& host);

 private:
  TempDir dir_;
  std::vector<std::string> insecure_;
  bool busybox_built_ = false;
  void write_registries_conf() const;
};

}  // namespace korvan::testing
