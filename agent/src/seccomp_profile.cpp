#include "agent/src/seccomp_profile.hpp"

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace korvan::agent {

namespace {

using json = nlohmann::ordered_json;

// Calls refused outright, and the capabilities any one of which lifts the
// refusal (none: refused to every non-privileged container).
struct Refusal {
  std::vector<const char*> names;
  int error = EPERM;
  std::vector<const char*> unless;
};

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> table = {
      // Keyrings are not namespaced: a container would read and fill the host's.
      {{"add_key", "keyctl", "request_key"}, EPERM, {}},
      // In-kernel programs and performance counters see the whole host.
      {{"bpf"}, EPERM, {"CAP_SYS_ADMIN", "CAP_BPF"}},
      {{"perf_event_open"}, EPERM, {"CAP_SYS_ADMIN", "CAP_PERFMON"}},
      // A well-known aid to kernel exploits (it stalls the kernel on a page fault).
      {{"userfaultfd"}, EPERM, {"CAP_SYS_PTRACE"}},
      // io_uring runs calls the filter never sees.
      {{"io_uring_setup", "io_uring_enter", "io_uring_register"}, EPERM, {}},
      // Replacing or unloading the running kernel, or its modules.
      {{"kexec_load", "kexec_file_load", "create_module", "get_kernel_syms", "query_module"}, EPERM, {}},
      {{"init_module", "finit_module", "delete_module"}, EPERM, {"CAP_SYS_MODULE"}},
      {{"reboot"}, EPERM, {"CAP_SYS_BOOT"}},
      // The clock is the host's. Reading it through adjtimex stays possible:
      // the kernel itself refuses a change without CAP_SYS_TIME.
      {{"settimeofday", "stime", "clock_settime", "clock_settime64"}, EPERM, {"CAP_SYS_TIME"}},
      // Mounts, namespaces and the host's swap, quotas and dcookies.
      {{"mount", "umount", "umount2", "pivot_root", "open_tree", "move_mount", "fsopen", "fsconfig", "fsmount",
        "fspick", "mount_setattr", "unshare", "setns", "swapon", "swapoff", "quotactl", "quotactl_fd",
        "lookup_dcookie"},
       EPERM,
       {"CAP_SYS_ADMIN"}},
      {{"clone3"}, ENOSYS, {"CAP_SYS_ADMIN"}},
      {{"acct"}, EPERM, {"CAP_SYS_PACCT"}},
      // Reading or comparing another process's memory and files.
      {{"process_vm_readv", "process_vm_writev", "kcmp"}, EPERM, {"CAP_SYS_PTRACE"}},
      // Opening any file of a file system by its handle escapes the root.
      {{"open_by_handle_at"}, EPERM, {"CAP_DAC_READ_SEARCH"}},
      {{"syslog"}, EPERM, {"CAP_SYSLOG"}},
      {{"iopl", "ioperm"}, EPERM, {"CAP_SYS_RAWIO"}},
      // Obsolete interfaces nothing current uses.
      {{"nfsservctl", "uselib", "vm86", "vm86old"}, EPERM, {}},
  };
  return table;
}

// clone's namespace flags: a new mount, cgroup, uts, ipc, user, pid or
// network namespace.
constexpr std::uint64_t kCloneNamespaceFlags[] = {0x00020000, 0x02000000, 0x04000000, 0x08000000,
                                                  0x10000000, 0x20000000, 0x40000000};

// The flags an allowed personality may carry below the query value:
// PER_LINUX32 and UNAME26.
constexpr std::uint64_t kPersonalityFlags = 0x00000008 | 0x00020000;
constexpr std::uint64_t kPersonalityQuery = 0xffffffff;

json errno_rule(std::vector<const char*> names, int error) {
  json rule = json::object();
  rule["names"] = std::move(names);
  rule["action"] = "SCMP_ACT_ERRNO";
  rule["errnoRet"] = error;
  return rule;
}

// One rule per condition: rules for one call are alternatives, while the
// conditions of one rule must all hold (and some runtimes split several
// conditions on one argument into alternatives anyway).
json conditional_rule(const char* name, const char* op, std::uint64_t value, std::uint64_t value_two) {
  json rule = errno_rule({name}, EPERM);
  json arg = json::object();
  arg["index"] = 0;
  arg["value"] = value;
  arg["valueTwo"] = value_two;
  arg["op"] = op;
  rule["args"] = json::array({std::move(arg)});
  return rule;
}

// personality() with anything but the allowed values. The kernel reads the
// argument as 32 bits, so any higher bit is refused. Below that, a value is
// allowed when its bits other than kPersonalityFlags are all clear (Linux
// with any of the flags), or all set together with the flags (the query).
// "Other bits neither all clear nor all set" is, around a cycle of those
// bits, "some bit set whose successor is clear": one masked comparison per
// bit. What is left, the other bits all set but a flag clear, is one
// comparison per such value.
void add_personality_rules(json& rules) {
  rules.push_back(conditional_rule("personality", "SCMP_CMP_GT", kPersonalityQuery, 0));
  std::vector<std::uint64_t> others;
  for (unsigned bit = 0; bit < 32; ++bit)
    if (((kPersonalityFlags >> bit) & 1u) == 0) others.push_back(std::uint64_t{1} << bit);
  for (std::size_t i = 0; i < others.size(); ++i) {
    const std::uint64_t set = others[i], clear = others[(i + 1) % others.size()];
    rules.push_back(conditional_rule("personality", "SCMP_CMP_MASKED_EQ", set | clear, set));
  }
  const std::uint64_t all_others = kPersonalityQuery & ~kPersonalityFlags;
  for (std::uint64_t flags : {std::uint64_t{0}, std::uint64_t{0x8}, std::uint64_t{0x20000}})
    rules.push_back(conditional_rule("personality", "SCMP_CMP_MASKED_EQ", kPersonalityQuery, all_others | flags));
}

// Empty elsewhere: the runtime then filters the native ABI only.
const std::vector<const char*>& architectures() {
  static const std::vector<const char*> arches = {
#if defined(__x86_64__)
      "SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32",
#elif defined(__aarch64__)
      "SCMP_ARCH_AARCH64", "SCMP_ARCH_ARM",
#endif
  };
  return arches;
}

}  // namespace

const std::vector<unsigned long>& allowed_personalities() {
  static const std::vector<unsigned long> values = {0x0, 0x8, 0x20000, 0x20008, 0xffffffff};
  return values;
}

json seccomp_profile(const std::vector<std::string>& capabilities) {
  auto holds = [&](const char* cap) {
    return std::find(capabilities.begin(), capabilities.end(), cap) != capabilities.end();
  };
  json rules = json::array();
  for (const auto& refusal : refusals()) {
    if (std::any_of(refusal.unless.begin(), refusal.unless.end(), holds)) continue;
    rules.push_back(errno_rule(refusal.names, refusal.error));
  }
  if (!holds("CAP_SYS_ADMIN"))
    for (std::uint64_t flag : kCloneNamespaceFlags)
      rules.push_back(conditional_rule("clone", "SCMP_CMP_MASKED_EQ", flag, flag));
  add_personality_rules(rules);

  json profile = json::object();
  profile["defaultAction"] = "SCMP_ACT_ALLOW";
  profile["architectures"] = architectures();
  profile["syscalls"] = std::move(rules);
  return profile;
}

}  // namespace korvan::agent
