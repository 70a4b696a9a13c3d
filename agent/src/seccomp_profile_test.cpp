#include "agent/src/seccomp_profile.hpp"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "agent/src/bundle.hpp"

namespace korvan::agent {
namespace {

using json = nlohmann::ordered_json;

// What a runtime's filter built from `profile` answers a call with first
// argument `arg0`: 0 for allowed, else the errno. Rules for one call are
// alternatives; the conditions within one rule must all hold.
int verdict(const json& profile, const std::string& call, std::uint64_t arg0) {
  for (const auto& rule : profile.at("syscalls")) {
    const auto& names = rule.at("names");
    if (std::find(names.begin(), names.end(), call) == names.end()) continue;
    bool holds = true;
    for (const auto& cond : rule.value("args", json::array())) {
      EXPECT_EQ(cond.at("index"), 0);
      const auto value = cond.at("value").get<std::uint64_t>();
      const auto value_two = cond.value("valueTwo", std::uint64_t{0});
      const auto op = cond.at("op").get<std::string>();
      if (op == "SCMP_CMP_MASKED_EQ") holds = holds && (arg0 & value) == value_two;
      else if (op == "SCMP_CMP_GT") holds = holds && arg0 > value;
      else ADD_FAILURE() << "unexpected comparison " << op;
    }
    if (holds) return rule.at("errnoRet").get<int>();
  }
  return 0;
}

std::vector<std::string> with(std::vector<std::string> extra) {
  auto caps = default_capabilities();
  caps.insert(caps.end(), extra.begin(), extra.end());
  return caps;
}

TEST(SeccompProfile, AllowsByDefaultForEveryAbiOfTheHost) {
  const json p = seccomp_profile(default_capabilities());
  EXPECT_EQ(p["defaultAction"], "SCMP_ACT_ALLOW");
#if defined(__x86_64__)
  EXPECT_EQ(p["architectures"], json({"SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32"}));
#endif
  for (const auto& rule : p["syscalls"]) {
    EXPECT_EQ(rule["action"], "SCMP_ACT_ERRNO") << rule.dump();
    EXPECT_FALSE(rule["names"].empty()) << rule.dump();
  }
}

TEST(SeccompProfile, RefusesWhatEnginesKeepFromUnprivilegedContainers) {
  constexpr std::uint64_t kSigchld = 17, kNewUser = 0x10000000, kNewNet = 0x40000000, kNewNs = 0x20000;
  // The flags pthread_create passes: threads must keep working.
  constexpr std::uint64_t kThread = 0x3d0f00;
  struct Case {
    std::vector<std::string> caps;
    const char* call;
    std::uint64_t arg0;
    int want;
  };
  const auto plain = default_capabilities();
  const std::vector<Case> cases = {
      {plain, "read", 0, 0},
      {plain, "ptrace", 0, 0},
      {plain, "adjtimex", 0, 0},  // reading the clock; the kernel refuses a change itself
      {plain, "add_key", 0, EPERM},
      {plain, "keyctl", 0, EPERM},
      {plain, "request_key", 0, EPERM},
      {plain, "bpf", 0, EPERM},
      {plain, "perf_event_open", 0, EPERM},
      {plain, "userfaultfd", 1, EPERM},
      {plain, "io_uring_setup", 1, EPERM},
      {plain, "io_uring_enter", 1, EPERM},
      {plain, "kexec_load", 0, EPERM},
      {plain, "kexec_file_load", 0, EPERM},
      {plain, "finit_module", 0, EPERM},
      {plain, "delete_module", 0, EPERM},
      {plain, "settimeofday", 0, EPERM},
      {plain, "clock_settime", 0, EPERM},
      {plain, "swapon", 0, EPERM},
      {plain, "reboot", 0, EPERM},
      {plain, "mount", 0, EPERM},
      {plain, "umount2", 0, EPERM},
      {plain, "fsopen", 0, EPERM},
      {plain, "open_tree", 0, EPERM},
      {plain, "mount_setattr", 0, EPERM},
      {plain, "unshare", kNewUser, EPERM},
      {plain, "setns", 0, EPERM},
      {plain, "pivot_root", 0, EPERM},
      {plain, "acct", 0, EPERM},
      {plain, "process_vm_readv", 0, EPERM},
      {plain, "open_by_handle_at", 0, EPERM},
      {plain, "clone", kSigchld, 0},
      {plain, "clone", kThread, 0},
      {plain, "clone", kNewUser | kSigchld, EPERM},
      {plain, "clone", kNewNet, EPERM},
      {plain, "clone", kNewNs | kThread, EPERM},
      // C libraries fall back to clone on ENOSYS alone.
      {plain, "clone3", 0, ENOSYS},
      // A capability the service asked for lifts only the refusals it guards.
      {with({"CAP_SYS_ADMIN"}), "mount", 0, 0},
      {with({"CAP_SYS_ADMIN"}), "unshare", kNewUser, 0},
      {with({"CAP_SYS_ADMIN"}), "clone", kNewUser | kSigchld, 0},
      {with({"CAP_SYS_ADMIN"}), "clone3", 0, 0},
      {with({"CAP_SYS_ADMIN"}), "bpf", 0, 0},
      {with({"CAP_SYS_ADMIN"}), "add_key", 0, EPERM},
      {with({"CAP_SYS_ADMIN"}), "io_uring_setup", 1, EPERM},
      {with({"CAP_SYS_ADMIN"}), "personality", 0x0040000, EPERM},
      {with({"CAP_BPF"}), "bpf", 0, 0},
      {with({"CAP_BPF"}), "perf_event_open", 0, EPERM},
      {with({"CAP_PERFMON"}), "perf_event_open", 0, 0},
      {with({"CAP_SYS_PTRACE"}), "process_vm_writev", 0, 0},
      {with({"CAP_SYS_PTRACE"}), "userfaultfd", 1, 0},
      {with({"CAP_SYS_TIME"}), "settimeofday", 0, 0},
      {with({"CAP_SYS_MODULE"}), "finit_module", 0, 0},
      {with({"CAP_SYS_MODULE"}), "kexec_load", 0, EPERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.arg0) + " with " + std::to_string(c.caps.size()) +
                 " capabilities");
    EXPECT_EQ(verdict(seccomp_profile(c.caps), c.call, c.arg0), c.want);
  }
}

// personality() is allowed for exactly the listed values: every value with
// up to two bits set, and every such value cleared from the query (all 32
// low bits set), with and without a higher bit, is checked against the list.
TEST(SeccompProfile, PersonalityOnlyForTheHarmlessValues) {
  const json p = seccomp_profile(default_capabilities());
  const auto& allowed = allowed_personalities();
  std::vector<std::uint64_t> values = {0, 0xffffffff, 0x0040000, 0x0400000, 0x20008 | 0x0040000};
  for (unsigned a = 0; a < 64; ++a)
    for (unsigned b = a; b < 64; ++b) {
      const std::uint64_t bits = (std::uint64_t{1} << a) | (std::uint64_t{1} << b);
      values.push_back(bits);
      values.push_back(0xffffffffu & ~bits);
      values.push_back((0xffffffffu & ~bits) | (std::uint64_t{1} << 40));
      values.push_back(0xffffffffu ^ (bits & 0xffffffffu) ^ 0x20008);
    }
  for (std::uint64_t v : values) {
    const bool harmless = std::find(allowed.begin(), allowed.end(), v) != allowed.end();
    EXPECT_EQ(verdict(p, "personality", v), harmless ? 0 : EPERM) << std::hex << "0x" << v;
  }
}

}  // namespace
}  // namespace korvan::agent
