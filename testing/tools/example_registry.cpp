// korvan-example-registry: the local registry of the tests, for trying korvan
// by hand. It starts the reference registry on a free loopback port, pushes
// the offline busybox test image to it, prints the image reference on one
// line of standard output and serves until SIGINT or SIGTERM, then stops the
// registry and removes its files.

#include <signal.h>

#include <cstdio>
#include <exception>
#include <filesystem>

#include "testing/src/oci_image.hpp"
#include "testing/src/registry_fixture.hpp"
#include "testing/src/support.hpp"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before any thread starts, so only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    korvan::testing::TempDir scratch;
    auto registry = korvan::testing::RegistryFixture::start();
    korvan::testing::build_busybox_image(scratch.path() / "layout");
    registry->push(scratch.path() / "layout", "latest", "korvan/busybox:1");
    std::printf("%s/korvan/busybox:1\n", registry->host().c_str());
    std::fflush(stdout);
    int signo = 0;
    sigwait(&stop, &signo);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvan-example-registry: %s\n", e.what());
    return 1;
  }
  return 0;
}
