#!/usr/bin/env bash
# The API server beside nginx on loopback, under the same wrk load in the same
# run, in two cases:
#   - GET /health/live: nginx serves a static file holding exactly our answer's
#     body. The probe is exempt from rate limiting on our side and has no limit
#     on nginx's.
#   - GET /api/v1/deployments with a bearer token and 100 stored deployments:
#     our server verifies the token's signature and draws from its rate limiter
#     (enabled, with the rate and burst below as the API configuration's
#     settings); nginx serves the same bytes from a file behind the same
#     per-address limit (limit_req with that rate and burst) and an exact match
#     of the Authorization header (a string compare, no signature check).
#
# Fairness: wrk runs pinned to its own cores and both servers are pinned to the
# same other cores, with as many workers (nginx) as event loops (ours); the two
# servers are measured alternately, SAMPLES times each, and the medians of
# requests per second, of p99 latency and of the server's CPU time per request
# (user + system of all its processes and threads; lower is better, and it
# says the most on a busy machine, where the rates follow the share of the
# cores each server gets) are compared. Goals: /health/live
# req/s ratio >= 1.0 and p99 ratio <= 1.2; the authenticated list req/s ratio
# >= 0.9. On a shared or busy machine the figures are noisy.
#
#   bench/api_bench.sh            (after building with -DKORVAN_BUILD_BENCH=ON)
#
# Settings: KORVAN_BUILD_DIR (default build), DURATION (5s per sample), SAMPLES
# (5), CONNECTIONS (64), CLIENT_CPUS and SERVER_CPUS (cpu lists for taskset;
# default: the first half of the cores for wrk, the rest for the servers),
# THREADS (wrk threads; default one per client core), RATE_LIMIT_RPS and
# RATE_LIMIT_BURST (1000000 each: far above the load, and a burst of a whole
# second, so that a request whose clock reading went stale while its thread was
# preempted is not refused).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${KORVAN_BUILD_DIR:-build}"
SERVER="$BUILD_DIR/bench/api_server_bench"
DURATION="${DURATION:-5s}"
SAMPLES="${SAMPLES:-5}"
# Medians of fewer than five samples say little.
[ "$SAMPLES" -ge 5 ] || SAMPLES=5
CONNECTIONS="${CONNECTIONS:-64}"
RATE_LIMIT_RPS="${RATE_LIMIT_RPS:-1000000}"
RATE_LIMIT_BURST="${RATE_LIMIT_BURST:-1000000}"

for tool in wrk nginx curl python3 taskset; do
  command -v "$tool" >/dev/null || { echo "api_bench: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -x "$SERVER" ] || { echo "api_bench: $SERVER not built (cmake -DKORVAN_BUILD_BENCH=ON)" >&2; exit 1; }

# Counts the cpus in a taskset list such as "0-3,6".
count_cpus() {
  python3 -c 'import sys
n = 0
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    n += int(hi or lo) - int(lo) + 1
print(n)' "$1"
}

NCPU="$(nproc)"
if [ -z "${CLIENT_CPUS:-}" ] || [ -z "${SERVER_CPUS:-}" ]; then
  if [ "$NCPU" -lt 2 ]; then
    echo "api_bench: needs at least 2 cores to keep wrk and the servers apart" >&2
    exit 1
  fi
  HALF=$((NCPU / 2))
  CLIENT_CPUS="${CLIENT_CPUS:-0-$((HALF - 1))}"
  SERVER_CPUS="${SERVER_CPUS:-$HALF-$((NCPU - 1))}"
fi
SERVER_CORES="$(count_cpus "$SERVER_CPUS")"
THREADS="${THREADS:-$(count_cpus "$CLIENT_CPUS")}"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

WORK="$(mktemp -d)"
SERVER_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_http() {  # url [curl args]
  for _ in $(seq 1 200); do
    if curl -fs -o /dev/null "$@"; then return 0; fi
    sleep 0.05
  done
  echo "api_bench: $1 does not answer" >&2
  return 1
}

# --- our server --------------------------------------------------------------
OUR_PORT="$(free_port)"
BENCH_LOOPS="$SERVER_CORES" BENCH_RATE_LIMIT_RPS="$RATE_LIMIT_RPS" BENCH_RATE_LIMIT_BURST="$RATE_LIMIT_BURST" \
  taskset -c "$SERVER_CPUS" "$SERVER" "$OUR_PORT" >"$WORK/server.out" 2>"$WORK/server.err" &
SERVER_PID=$!
wait_http "http://127.0.0.1:$OUR_PORT/health/live"
TOKEN="$(sed -n 's/^TOKEN //p' "$WORK/server.out")"
AUTH="Authorization: Bearer $TOKEN"

# --- nginx with the same bodies ---------------------------------------------
mkdir -p "$WORK/www/health" "$WORK/www/api/v1" "$WORK/logs"
curl -fs "http://127.0.0.1:$OUR_PORT/health/live" >"$WORK/www/health/live"
curl -fs -H "$AUTH" "http://127.0.0.1:$OUR_PORT/api/v1/deployments" >"$WORK/www/api/v1/deployments"
# nginx workers drop to an unprivileged user when started as root.
chmod -R a+rX "$WORK"
NGINX_PORT="$(free_port)"
cat >"$WORK/nginx.conf" <<CONF
worker_processes $SERVER_CORES;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  default_type application/json;
  client_body_temp_path $WORK/tmp_body;
  proxy_temp_path $WORK/tmp_proxy;
  fastcgi_temp_path $WORK/tmp_fastcgi;
  uwsgi_temp_path $WORK/tmp_uwsgi;
  scgi_temp_path $WORK/tmp_scgi;
  limit_req_zone \$binary_remote_addr zone=api:1m rate=${RATE_LIMIT_RPS}r/s;
  limit_req_status 429;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location = /api/v1/deployments {
      limit_req zone=api burst=$RATE_LIMIT_BURST nodelay;
      if (\$http_authorization != "Bearer $TOKEN") { return 401; }
    }
  }
}
CONF
taskset -c "$SERVER_CPUS" nginx -p "$WORK" -c "$WORK/nginx.conf" -g 'daemon off;' 2>"$WORK/logs/stderr.log" &
NGINX_PID=$!
wait_http "http://127.0.0.1:$NGINX_PORT/health/live"
wait_http "http://127.0.0.1:$NGINX_PORT/api/v1/deployments" -H "$AUTH"

# --- load --------------------------------------------------------------------
# CPU time (user + system, in clock ticks) spent so far by the given processes
# and all their threads.
cpu_ticks() {
  local total=0 p f
  for p in "$@"; do
    read -r -a f <"/proc/$p/stat"
    total=$((total + f[13] + f[14]))
  done
  echo "$total"
}
CLK_TCK="$(getconf CLK_TCK)"

# Prints "<req/s> <p99 in ms> <server cpu microseconds per request>" for one
# wrk run against the server made of the processes `pids` (a quoted list).
measure() {  # pids [wrk args...] url
  local pids="$1" out before after
  shift
  # shellcheck disable=SC2086
  before="$(cpu_ticks $pids)"
  out="$(taskset -c "$CLIENT_CPUS" wrk --latency -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" "$@")"
  # shellcheck disable=SC2086
  after="$(cpu_ticks $pids)"
  if echo "$out" | grep -q "Non-2xx"; then
    local url="${*: -1}" who=nginx
    case "$url" in *":$OUR_PORT/"*) who=korvan ;; esac
    echo "api_bench: non-2xx answers from $who at $url" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "$out" | awk -v ticks="$((after - before))" -v hz="$CLK_TCK" '
    /Requests\/sec:/ { rps = $2 }
    $2 == "requests" && $3 == "in" { n = $1 }
    $1 == "99%" {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); p99 = v / 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v }
      else if (v ~ /s$/) { sub(/s$/, "", v); p99 = v * 1000 }
    }
    END { printf "%s %s %s\n", rps, p99, (n > 0 ? ticks * 1e6 / hz / n : 0) }'
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

printf "api_bench: %s x %s samples, alternating; wrk %s threads on cpus %s, %s connections; servers on cpus %s (%s event loops / nginx workers)\n" \
  "$DURATION" "$SAMPLES" "$THREADS" "$CLIENT_CPUS" "$CONNECTIONS" "$SERVER_CPUS" "$SERVER_CORES"
printf "api_bench: bodies %s and %s bytes; list case: token check + rate limit %s/s burst %s on both sides (nginx: header match + limit_req)\n" \
  "$(stat -c %s "$WORK/www/health/live")" "$(stat -c %s "$WORK/www/api/v1/deployments")" "$RATE_LIMIT_RPS" "$RATE_LIMIT_BURST"
printf "%-26s %11s %11s %6s %10s %10s %6s %11s %11s %6s\n" case "korvan_rps" "nginx_rps" ratio "korvan_p99" "nginx_p99" ratio \
  "korvan_cpu" "nginx_cpu" ratio
run_case() {  # name path [wrk args...]
  local name="$1" path="$2"
  shift 2
  local nginx_pids
  nginx_pids="$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"
  : >"$WORK/ours" && : >"$WORK/theirs"
  for i in $(seq 1 "$SAMPLES"); do
    # Alternate which server goes first, so that drift in the machine's load
    # does not favour one of them.
    if [ $((i % 2)) -eq 1 ]; then
      measure "$SERVER_PID" "$@" "http://127.0.0.1:$OUR_PORT$path" >>"$WORK/ours"
      measure "$nginx_pids" "$@" "http://127.0.0.1:$NGINX_PORT$path" >>"$WORK/theirs"
    else
      measure "$nginx_pids" "$@" "http://127.0.0.1:$NGINX_PORT$path" >>"$WORK/theirs"
      measure "$SERVER_PID" "$@" "http://127.0.0.1:$OUR_PORT$path" >>"$WORK/ours"
    fi
  done
  local col ours=() theirs=()
  for col in 1 2 3; do
    ours+=("$(cut -d' ' -f$col "$WORK/ours" | median)")
    theirs+=("$(cut -d' ' -f$col "$WORK/theirs" | median)")
  done
  awk -v n="$name" -v a="${ours[0]}" -v b="${theirs[0]}" -v c="${ours[1]}" -v d="${theirs[1]}" \
    -v e="${ours[2]}" -v f="${theirs[2]}" 'BEGIN {
    printf "%-26s %11.0f %11.0f %5.2fx %8.3fms %8.3fms %5.2fx %9.1fus %9.1fus %5.2fx\n",
      n, a, b, a / b, c, d, c / d, e, f, (f > 0 ? e / f : 0) }'
  printf "%-26s load average %s\n" "" "$(cut -d' ' -f1-3 /proc/loadavg)"
}
run_case "GET /health/live" /health/live
run_case "GET /api/v1/deployments" /api/v1/deployments -H "$AUTH"
