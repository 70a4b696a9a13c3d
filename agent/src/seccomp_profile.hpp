#pragma once
// The seccomp filter of a non-privileged OCI container, as config.json's
// `linux.seccomp`.
//
// Everything is allowed except what container engines keep from an
// unprivileged container by default: calls that reach state the kernel does
// not split per namespace (keyrings, modules, the clock, swap, kexec, BPF,
// perf events, io_uring) and calls whose whole point is a capability the
// container lacks (mounts, namespaces, ptrace-like access to other
// processes). Each refusal is EPERM, as if the kernel itself had refused;
// clone3 alone answers ENOSYS, because its flags sit in memory a filter
// cannot read and C libraries fall back to clone (whose flags it can) only
// on ENOSYS.
//
// A refusal that guards a capability is left out when the container holds
// that capability (a service that asks for CAP_SYS_ADMIN may mount). A
// privileged container gets no filter at all (its caller writes none).
//
// The filter is built for the architecture the agent runs on and its
// compatible ABIs (x86-64: also i386 and x32), so that a 32-bit call cannot
// slip past a rule written for the 64-bit number.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace korvan::agent {

// The profile for a container whose effective capabilities are
// `capabilities` ("CAP_..." names). Pure.
nlohmann::ordered_json seccomp_profile(const std::vector<std::string>& capabilities);

// personality() values a container may set: Linux with or without the
// 32-bit and 2.6-uname flags, and the query 0xffffffff.
const std::vector<unsigned long>& allowed_personalities();

}  // namespace korvan::agent
