#include "testing/src/deploy_e2e.hpp"

#include <sstream>

#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"

namespace korvan::testing {

std::optional<std::string> missing_for_deploy() {
  if (!is_root()) return "root";
  if (!have_program("runc")) return "runc";
  if (!have_program("wireguard-go") && !have_program("wg")) return "WireGuard";
  if (!RegistryFixture::available()) return "docker-registry, skopeo, htpasswd and openssl (scripts/install-test-peers)";
  if (!busybox_binary()) return "busybox-static";
  return std::nullopt;
}

std::vector<std::string> runc_containers(const std::filesystem::path& state) {
  auto listed = run_command({"runc", "--root", (state / "runc").string(), "list"});
  std::vector<std::string> rows;
  std::istringstream in(listed.out);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream cols(line);
    std::string name, pid, status;
    cols >> name >> pid >> status;
    if (!name.empty()) rows.push_back(name + " " + status);
  }
  return rows;
}

std::vector<std::string> runc_container_names(const std::filesystem::path& state) {
  auto listed = run_command({"runc", "--root", (state / "runc").string(), "list", "-q"});
  std::vector<std::string> names;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.push_back(line);
  return names;
}

}  // namespace korvan::testing
