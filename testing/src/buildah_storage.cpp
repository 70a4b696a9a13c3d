#include "testing/src/buildah_storage.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace korvan::testing {

namespace fs = std::filesystem;

bool BuildahStorage::available() {
  return is_root() && have_program("buildah") && fs::exists("/bin/busybox");
}

BuildahStorage::BuildahStorage() {
  write_file(dir() / "storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = \"" + (dir() / "graph").string() +
                                         "\"\nrunroot = \"" + (dir() / "run").string() + "\"\n");
  write_registries_conf();
  for (const auto& kv : env()) {
    auto eq = kv.find('=');
    ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
}

BuildahStorage::~BuildahStorage() {
  (void)buildah({"rm", "--all"});
  (void)buildah({"rmi", "--all", "--force"});
  ::unsetenv("CONTAINERS_STORAGE_CONF");
  ::unsetenv("CONTAINERS_REGISTRIES_CONF");
  ::unsetenv("BUILDAH_ISOLATION");
}

std::vector<std::string> BuildahStorage::env() const {
  return {"CONTAINERS_STORAGE_CONF=" + (dir() / "storage.conf").string(),
          "CONTAINERS_REGISTRIES_CONF=" + (dir() / "registries.conf").string(), "BUILDAH_ISOLATION=chroot"};
}

void BuildahStorage::write_registries_conf() const {
  std::string conf = "unqualified-search-registries = []\n";
  for (const auto& host : insecure_)
    conf += "\n[[registry]]\nlocation = \"" + host + "\"\ninsecure = true\n";
  write_file(dir() / "registries.conf", conf);
}

void BuildahStorage::allow_insecure_registry(const std::string& host) {
  insecure_.push_back(host);
  write_registries_conf();
}

CommandResult BuildahStorage::buildah(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"buildah"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, env());
}

std::string BuildahStorage::busybox_image() {
  const std::string name = "localhost/korvan-test-busybox:latest";
  if (busybox_built_) return name;
  auto from = buildah({"from", "scratch"});
  if (from.exit_code != 0) throw std::runtime_error("buildah from scratch: " + from.err);
  std::string c = from.out.substr(0, from.out.find_last_not_of(" \n") + 1);
  auto step = [&](const std::vector<std::string>& args) {
    auto r = buildah(args);
    if (r.exit_code != 0) throw std::runtime_error("buildah " + args.front() + ": " + r.err);
  };
  step({"copy", c, "/bin/busybox", "/bin/busybox"});
  step({"run", c, "--", "/bin/busybox", "--install", "-s", "/bin"});
  step({"commit", c, name});
  step({"rm", c});
  busybox_built_ = true;
  return name;
}

}  // namespace korvan::testing
