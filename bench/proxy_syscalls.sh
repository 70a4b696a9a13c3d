#!/usr/bin/env bash
# System calls per request of korvan's proxy and of nginx beside it, under the
# load of proxy_bench: counts both sides' calls over the bench run (perf stat
# on the bench's own threads, once its proxy runs, and on the reference
# nginx's workers) and divides by the requests each side served.
#
# Usage: bench/proxy_syscalls.sh BUILD_DIR [proxy_bench arguments...]
# Needs perf with access to the syscall tracepoints (root).
set -euo pipefail

build=${1:?usage: proxy_syscalls.sh BUILD_DIR [threads connections seconds rounds]}
shift
out=$(mktemp -d /tmp/korvan-proxy-syscalls.XXXXXX)
bench_pid=
perf_pids=()
cleanup() {
  for p in "${perf_pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  [[ -n $bench_pid ]] && kill "$bench_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$out"
}
trap cleanup EXIT

calls=(read write readv writev recvfrom sendto recvmsg sendmsg epoll_wait epoll_pwait epoll_ctl
       timerfd_settime getsockopt setsockopt accept4 connect socket close ioctl futex eventfd2)
events=raw_syscalls:sys_enter
for c in "${calls[@]}"; do events+=",syscalls:sys_enter_$c"; done
# Reads that found nothing (EAGAIN): the ones an event loop could have saved.
filters=(-e "$events" -e syscalls:sys_exit_recvfrom --filter 'ret == -11' -e syscalls:sys_exit_read --filter 'ret == -11'
         -e syscalls:sys_exit_recvmsg --filter 'ret == -11')

"$build/bench/proxy_bench" "$@" >"$out/bench.out" 2>&1 &
bench_pid=$!

# The reference nginx is the bench's child started with reference.conf; its
# workers are that process's children.
workers=
for _ in $(seq 1 200); do
  master=$(pgrep -P "$bench_pid" -f 'reference.conf' || true)
  [[ -n $master ]] && workers=$(pgrep -P "$master" -d, || true)
  [[ -n $workers ]] && break
  sleep 0.05
done
[[ -n $workers ]] || { echo "reference nginx did not start" >&2; exit 1; }
# The proxy's loop threads run by now (the reference starts after them). Not
# inherited: wrk is the bench's child, and its calls are not the proxy's.
perf stat --no-inherit -x, "${filters[@]}" -p "$bench_pid" -o "$out/ours.csv" &
perf_pids+=($!)
perf stat -x, "${filters[@]}" -p "$workers" -o "$out/ref.csv" &
perf_pids+=($!)

wait "$bench_pid"
bench_pid=
# The workers end when the bench stops the reference, and perf with them.
for p in "${perf_pids[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
perf_pids=()

cat "$out/bench.out"
line=$(grep 'requests served over the run' "$out/bench.out")
ours_req=$(sed -E 's/.*ours ([0-9]+).*/\1/' <<<"$line")
ref_req=$(sed -E 's/.*nginx ([0-9]+).*/\1/' <<<"$line")
printf '\nsystem calls per request (over the whole run)\n%-22s %10s %10s\n' call ours nginx
awk -F, -v oq="$ours_req" -v rq="$ref_req" '
  FNR == 1 { side = (FILENAME ~ /ours/) ? "o" : "r" }
  /^#/ || NF < 3 { next }
  { n = $3; sub(/^(raw_)?syscalls:sys_enter_?/, "", n); if (n == "") n = "all";
    if (sub(/^syscalls:sys_exit_/, "", n)) n = n " EAGAIN"; v[side, n] = $1; names[n] = 1 }
  END {
    for (n in names) {
      o = v["o", n] / oq; r = v["r", n] / rq
      if (o >= 0.005 || r >= 0.005) printf "%-22s %10.3f %10.3f\n", n, o, r
    }
  }' "$out/ours.csv" "$out/ref.csv" | sort -k2 -nr
