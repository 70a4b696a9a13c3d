#include "core/src/host_run_dir.hpp"

#include <cstdlib>

namespace korvan::core {

std::filesystem::path host_run_dir() {
  if (const char* dir = std::getenv(kRunDirEnv); dir != nullptr && *dir != '\0') return dir;
  return kDefaultRunDir;
}

}  // namespace korvan::core
