#!/usr/bin/env bash
# The API server beside nginx on loopback, under the same wrk load in the same
# run: GET /health/live, and an authenticated GET /api/v1/deployments with 100
# stored deployments (rate limiting off). nginx serves static files holding
# exactly the bodies our server answers, so both move the same bytes.
#
# Prints one line per case with requests per second and p99 latency of each
# server and their ratios (ours / nginx). Goals: req/s ratio >= 0.8, p99 ratio
# <= 1.5.
#
#   bench/api_bench.sh            (after building with -DKORVAN_BUILD_BENCH=ON)
#
# Settings: KORVAN_BUILD_DIR (default build), DURATION (10s), THREADS (4),
# CONNECTIONS (64).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR="${KORVAN_BUILD_DIR:-build}"
SERVER="$BUILD_DIR/bench/api_server_bench"
DURATION="${DURATION:-10s}"
THREADS="${THREADS:-4}"
CONNECTIONS="${CONNECTIONS:-64}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "api_bench: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
[ -x "$SERVER" ] || { echo "api_bench: $SERVER not built (cmake -DKORVAN_BUILD_BENCH=ON)" >&2; exit 1; }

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

wait_http() {  # url [header]
  for _ in $(seq 1 200); do
    if curl -fs -o /dev/null "$@"; then return 0; fi
    sleep 0.05
  done
  echo "api_bench: $1 does not answer" >&2
  return 1
}

# --- our server --------------------------------------------------------------
OUR_PORT="$(free_port)"
"$SERVER" "$OUR_PORT" >"$WORK/server.out" 2>"$WORK/server.err" &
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
worker_processes auto;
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
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
CONF
nginx -p "$WORK" -c "$WORK/nginx.conf" -g 'daemon off;' 2>"$WORK/logs/stderr.log" &
NGINX_PID=$!
wait_http "http://127.0.0.1:$NGINX_PORT/health/live"

# --- load --------------------------------------------------------------------
# Prints "<req/s> <p99 in ms>" for one wrk run.
measure() {
  local out
  out="$(wrk --latency -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" "$@")"
  if echo "$out" | grep -q "Non-2xx"; then
    echo "api_bench: non-2xx answers from $*" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "$out" | awk '
    /Requests\/sec:/ { rps = $2 }
    $1 == "99%" {
      v = $2
      if (v ~ /us$/) { sub(/us$/, "", v); p99 = v / 1000 }
      else if (v ~ /ms$/) { sub(/ms$/, "", v); p99 = v }
      else if (v ~ /s$/) { sub(/s$/, "", v); p99 = v * 1000 }
    }
    END { printf "%s %s\n", rps, p99 }'
}

printf "api_bench: %s, %s threads, %s connections, bodies %s and %s bytes\n" "$DURATION" "$THREADS" \
  "$CONNECTIONS" "$(stat -c %s "$WORK/www/health/live")" "$(stat -c %s "$WORK/www/api/v1/deployments")"
printf "%-26s %12s %12s %7s %10s %10s %7s\n" case "korvan_rps" "nginx_rps" ratio "korvan_p99" "nginx_p99" ratio
run_case() {  # name path [wrk args...]
  local name="$1" path="$2"
  shift 2
  read -r our_rps our_p99 < <(measure "$@" "http://127.0.0.1:$OUR_PORT$path")
  read -r ngx_rps ngx_p99 < <(measure "$@" "http://127.0.0.1:$NGINX_PORT$path")
  awk -v n="$name" -v a="$our_rps" -v b="$ngx_rps" -v c="$our_p99" -v d="$ngx_p99" 'BEGIN {
    printf "%-26s %12.0f %12.0f %6.2fx %8.3fms %8.3fms %6.2fx\n", n, a, b, a / b, c, d, c / d }'
}
run_case "GET /health/live" /health/live
run_case "GET /api/v1/deployments" /api/v1/deployments -H "$AUTH"
