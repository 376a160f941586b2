#!/usr/bin/env bash
# GET /api/health on quillorbit's server against nginx serving the same reply
# bytes as a static file, both driven by wrk on the loopback, in ROUNDS rounds
# that take turns (quillorbit, nginx, nginx, quillorbit, ...): the request
# rate and the 99th percentile latency at THREADS x CONNECTIONS, and the 99th
# percentile at one connection. Each figure is the median of its rounds.
#
#   bench/health_vs_nginx.sh [path/to/quillorbit]
#
# Needs the Debian packages wrk and nginx, installed by hand (apt-get install
# wrk nginx); CI never runs this. Environment: DURATION (default 10s),
# CONNECTIONS (32), THREADS (4), ROUNDS (3).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/quillorbit}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-4}
ROUNDS=${ROUNDS:-3}
source "$ROOT/bench/nginx_pair.sh"

need_tools wrk nginx curl python3
start_pair "$BIN"

declare -A FIG
# one WHO URL: one round of both loads on one server.
one() {
  local rps p50 p99
  echo "== $1, ${THREADS}x${CONNECTIONS}" >&2
  read -r rps p50 p99 < <(wrk_run "$THREADS" "$CONNECTIONS" "$2")
  FIG[$1.rps]+="$rps " FIG[$1.p99]+="$p99 "
  echo "== $1, 1 connection" >&2
  read -r rps p50 p99 < <(wrk_run 1 1 "$2")
  FIG[$1.p99one]+="$p99 "
}

for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then order="qo nginx"; else order="nginx qo"; fi
  for who in $order; do
    if [ "$who" = qo ]; then one qo "$QO_HEALTH"; else one ng "$NGINX_HEALTH"; fi
  done
done

# shellcheck disable=SC2086 # the figures are space-separated lists
fig() { median ${FIG[$1]}; }
echo "GET /api/health, $ROUNDS rounds of $DURATION, medians; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-34s quillorbit %10s   nginx %10s   ratio %s  (goal: ratio >= 1)\n' \
  "req/s, ${THREADS}x${CONNECTIONS}" "$(fig qo.rps)" "$(fig ng.rps)" "$(ratio "$(fig qo.rps)" "$(fig ng.rps)")"
printf '%-34s quillorbit %10s   nginx %10s   ratio %s  (goal: ratio <= 1)\n' \
  "p99 ms, ${THREADS}x${CONNECTIONS}" "$(fig qo.p99)" "$(fig ng.p99)" "$(ratio "$(fig qo.p99)" "$(fig ng.p99)")"
printf '%-34s quillorbit %10s   nginx %10s   ratio %s  (goal: ratio <= 1)\n' \
  "p99 ms, 1 connection" "$(fig qo.p99one)" "$(fig ng.p99one)" "$(ratio "$(fig qo.p99one)" "$(fig ng.p99one)")"
echo "rounds (req/s): quillorbit $(spread ${FIG[qo.rps]}), nginx $(spread ${FIG[ng.rps]}) (min / median / max)"
