/* Reports from inside a container what its boundary lets through: its
 * seccomp mode, what its cgroup mount and /proc/self/cgroup show, its pids
 * limit, and the answer (0 or the errno) to system calls a container engine
 * refuses an unprivileged container. Every call is made in a child of its
 * own, so that one that succeeds (a new user namespace, a changed
 * personality) changes nothing for the next. Each call is chosen so that the
 * kernel itself would not answer it with EPERM where it is allowed.
 *
 *   boundary-probe OUT [fork]
 *
 * writes "key value" lines to OUT (through OUT.tmp, renamed when complete).
 * With "fork" it also forks idle children until fork fails (at most 5000,
 * so that a missing limit stays harmless), reports how many it made, the
 * error and the cgroup's pids.current at that moment, then ends them all.
 *
 * Static, so that it runs in any image. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/perf_event.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef UFFD_USER_MODE_ONLY
#define UFFD_USER_MODE_ONLY 1
#endif

static FILE *out;

/* 0 when the call succeeded, else its errno. */
static int result(long rc) { return rc < 0 ? errno : 0; }

/* A child that clone or clone3 made ends at once. */
static int forked(long rc) {
  if (rc == 0) _exit(0);
  if (rc > 0) waitpid((pid_t)rc, NULL, 0);
  return result(rc);
}

static int call_add_key(void) {
  return result(syscall(SYS_add_key, "user", "korvan-probe", "v", 1, KEY_SPEC_PROCESS_KEYRING));
}
static int call_keyctl(void) {
  return result(syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 1));
}
/* No such command: EINVAL once past any refusal. */
static int call_bpf(void) { return result(syscall(SYS_bpf, 9999, NULL, 0)); }
static int call_perf_event_open(void) {
  struct perf_event_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.type = PERF_TYPE_SOFTWARE;
  attr.size = sizeof attr;
  attr.config = PERF_COUNT_SW_TASK_CLOCK;
  attr.disabled = 1;
  attr.exclude_kernel = 1;
  attr.exclude_hv = 1;
  return result(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
}
static int call_userfaultfd(void) { return result(syscall(SYS_userfaultfd, O_CLOEXEC | UFFD_USER_MODE_ONLY)); }
static int call_io_uring_setup(void) {
  struct io_uring_params params;
  memset(&params, 0, sizeof params);
  return result(syscall(SYS_io_uring_setup, 1, &params));
}
static int call_personality_no_randomize(void) { return result(personality(ADDR_NO_RANDOMIZE)); }
static int call_personality_linux32(void) { return result(personality(PER_LINUX32)); }
static int call_personality_query(void) { return result(personality(0xffffffff)); }
static int call_unshare_user(void) { return result(unshare(CLONE_NEWUSER)); }
static int call_clone_plain(void) { return forked(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }
static int call_clone_newuser(void) { return forked(syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, 0, 0, 0, 0)); }
static int call_clone3(void) {
  struct clone_args args;
  memset(&args, 0, sizeof args);
  args.exit_signal = SIGCHLD;
  return forked(syscall(SYS_clone3, &args, sizeof args));
}
static int call_fsopen(void) { return result(syscall(SYS_fsopen, "tmpfs", 0)); }
/* No such descriptor: EBADF once past any refusal. */
static int call_setns(void) { return result(setns(-1, 0)); }
static int call_umount2(void) { return result(umount2("/korvan-probe-no-such-mount", 0)); }
static int call_settimeofday(void) { return result(syscall(SYS_settimeofday, NULL, NULL)); }
static int call_process_vm_readv(void) {
  char from[8] = "probe", to[8];
  struct iovec local = {to, sizeof to}, remote = {from, sizeof from};
  return result(syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0));
}
/* No path: EFAULT once past any refusal. */
static int call_swapon(void) { return result(syscall(SYS_swapon, NULL, 0)); }

struct probe {
  const char *name;
  int (*call)(void);
};
static const struct probe probes[] = {
    {"add_key", call_add_key},
    {"keyctl", call_keyctl},
    {"bpf", call_bpf},
    {"perf_event_open", call_perf_event_open},
    {"userfaultfd", call_userfaultfd},
    {"io_uring_setup", call_io_uring_setup},
    {"personality_no_randomize", call_personality_no_randomize},
    {"personality_linux32", call_personality_linux32},
    {"personality_query", call_personality_query},
    {"unshare_user", call_unshare_user},
    {"clone_plain", call_clone_plain},
    {"clone_newuser", call_clone_newuser},
    {"clone3", call_clone3},
    {"fsopen", call_fsopen},
    {"setns", call_setns},
    {"umount2", call_umount2},
    {"settimeofday", call_settimeofday},
    {"process_vm_readv", call_process_vm_readv},
    {"swapon", call_swapon},
};

static int in_child(int (*call)(void)) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) _exit(call() & 0xff);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/* The first line of `path` without its newline, or "none". */
static void first_line(const char *path, char *buf, size_t size) {
  snprintf(buf, size, "none");
  FILE *f = fopen(path, "r");
  if (!f) return;
  if (fgets(buf, (int)size, f)) buf[strcspn(buf, "\n")] = 0;
  fclose(f);
}

/* A cgroup file of the container's own cgroup: where the unified mount or
 * the pids controller of a v1 host puts it. */
static void pids_file(const char *name, char *buf, size_t size) {
  char path[128];
  snprintf(path, sizeof path, "/sys/fs/cgroup/%s", name);
  first_line(path, buf, size);
  if (strcmp(buf, "none") != 0) return;
  snprintf(path, sizeof path, "/sys/fs/cgroup/pids/%s", name);
  first_line(path, buf, size);
}

static void report_status(void) {
  char line[256];
  FILE *f = fopen("/proc/self/status", "r");
  while (f && fgets(line, sizeof line, f)) {
    int mode;
    if (sscanf(line, "Seccomp: %d", &mode) == 1) fprintf(out, "seccomp %d\n", mode);
  }
  if (f) fclose(f);
}

/* /proc/self/cgroup as one word: its lines joined with ','. */
static void report_cgroup(void) {
  char line[512], joined[4096] = "";
  FILE *f = fopen("/proc/self/cgroup", "r");
  while (f && fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = 0;
    if (joined[0]) strncat(joined, ",", sizeof joined - strlen(joined) - 1);
    strncat(joined, line, sizeof joined - strlen(joined) - 1);
  }
  if (f) fclose(f);
  fprintf(out, "proc_cgroup %s\n", joined[0] ? joined : "none");

  struct statvfs vfs;
  int readonly = statvfs("/sys/fs/cgroup", &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0;
  fprintf(out, "cgroup_readonly %d\n", readonly);
  /* Tried only where the mount says it is read-only: elsewhere the
   * directory would be a real cgroup. */
  if (readonly) {
    char dir[64];
    snprintf(dir, sizeof dir, "/sys/fs/cgroup/korvan-probe-%d", (int)getpid());
    int made = mkdir(dir, 0755) == 0;
    fprintf(out, "cgroup_mkdir %d\n", made ? 0 : errno);
    if (made) rmdir(dir);
  }
  char value[64];
  pids_file("pids.max", value, sizeof value);
  fprintf(out, "pids_max %s\n", value);
}

static void report_fork_limit(void) {
  enum { kMost = 5000 };
  static pid_t kids[kMost];
  int made = 0, error = 0;
  while (made < kMost) {
    pid_t pid = fork();
    if (pid < 0) {
      error = errno;
      break;
    }
    if (pid == 0) {
      pause();
      _exit(0);
    }
    kids[made++] = pid;
  }
  char current[64];
  pids_file("pids.current", current, sizeof current);
  for (int i = 0; i < made; ++i) kill(kids[i], SIGKILL);
  for (int i = 0; i < made; ++i) waitpid(kids[i], NULL, 0);
  fprintf(out, "forks %d\nfork_error %d\npids_current_at_limit %s\n", made, error, current);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: boundary-probe OUT [fork]\n");
    return 2;
  }
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", argv[1]);
  out = fopen(tmp, "w");
  if (!out) {
    perror(tmp);
    return 1;
  }
  report_status();
  report_cgroup();
  for (size_t i = 0; i < sizeof probes / sizeof probes[0]; ++i)
    fprintf(out, "%s %d\n", probes[i].name, in_child(probes[i].call));
  if (argc > 2 && strcmp(argv[2], "fork") == 0) report_fork_limit();
  if (fclose(out) != 0 || rename(tmp, argv[1]) != 0) {
    perror(argv[1]);
    return 1;
  }
  return 0;
}
