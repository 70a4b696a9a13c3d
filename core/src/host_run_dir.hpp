#pragma once
// The host's run-time directory: state that belongs to the whole machine
// rather than to one --state-dir (the overlay address table, the owner
// records of running deployments). It lives where the host clears files at
// boot, together with the interfaces and routes it describes, so a reboot
// never leaves a record of something that no longer exists.
//
// "/run/korvan" unless KORVAN_RUN_DIR names another directory (tests give
// each case its own, beside a network namespace of its own).

#include <filesystem>

namespace korvan::core {

inline constexpr const char* kRunDirEnv = "KORVAN_RUN_DIR";
inline constexpr const char* kDefaultRunDir = "/run/korvan";

// The directory itself; it is not created here.
std::filesystem::path host_run_dir();

}  // namespace korvan::core
