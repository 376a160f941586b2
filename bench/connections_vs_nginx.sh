#!/usr/bin/env bash
# Many idle keep-alive connections, quillorbit's server against nginx: opening
# and answering N connections, a new request while all N are idle, and new
# requests right after all N closed, in ROUNDS rounds that take turns. The
# aim for quillorbit: a new request answered within 10 ms in both cases.
#
#   bench/connections_vs_nginx.sh [path/to/quillorbit] [path/to/connections_client]
#
# Needs the Debian packages nginx (and curl, python3), installed by hand
# (apt-get install nginx); CI never runs this. The client is built with the
# benchmarks (./dev bench, or cmake -DQO_BUILD_BENCH=ON and the target
# connections_client). Environment: CONNS (default 5000), ROUNDS (3).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/quillorbit}
CLIENT=${2:-$ROOT/build-bench/bench/connections_client}
CONNS=${CONNS:-5000}
ROUNDS=${ROUNDS:-3}
source "$ROOT/bench/nginx_pair.sh"

need_tools nginx curl python3
[ -x "$CLIENT" ] || { echo "bench: no client at $CLIENT (./dev bench builds it)" >&2; exit 2; }
# nginx closes idle keep-alive connections after 5 s as quillorbit does, and
# may hold every connection in one worker.
NGINX_MAIN="worker_rlimit_nofile $((CONNS * 2 + 1024));"
NGINX_EVENTS="worker_connections $((CONNS * 2 + 1024));"
NGINX_HTTP="keepalive_timeout 5s; keepalive_requests 1000000;"
start_pair "$BIN"
NGINX_PIDS="$NGINX_PID,$(pgrep -P "$NGINX_PID" | paste -sd, -)"

"$CLIENT" "$CONNS" "$ROUNDS" "quillorbit=$QO_PORT:$QO_PID" "nginx=$NGINX_PORT:$NGINX_PIDS"
