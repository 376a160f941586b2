#!/usr/bin/env bash
# Request rate of GET /api/health on quillorbit's server against nginx serving
# the same reply bytes as a static file, both driven by wrk on the loopback,
# in ROUNDS rounds that take turns (quillorbit, nginx, nginx, quillorbit, ...).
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

rate() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" >"$WORK/wrk.txt"
  awk '/^Requests\/sec:/ { print $2 }' "$WORK/wrk.txt"
}

QO_RATES=()
NGINX_RATES=()
for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then order="qo nginx"; else order="nginx qo"; fi
  for who in $order; do
    if [ "$who" = qo ]; then
      r=$(rate "$QO_HEALTH")
      QO_RATES+=("$r")
    else
      r=$(rate "$NGINX_HEALTH")
      NGINX_RATES+=("$r")
    fi
    echo "round $round $who: $r req/s" >&2
  done
done

QO_MEDIAN=$(median "${QO_RATES[@]}")
NGINX_MEDIAN=$(median "${NGINX_RATES[@]}")
RATIO=$(awk -v a="$QO_MEDIAN" -v b="$NGINX_MEDIAN" 'BEGIN { printf "%.2f", a / b }')
echo "GET /api/health, wrk $THREADS threads x $CONNECTIONS connections, $DURATION, $ROUNDS rounds; req/s min / median / max"
echo "quillorbit: $(spread "${QO_RATES[@]}")"
echo "nginx:      $(spread "${NGINX_RATES[@]}")"
echo "ratio:      $RATIO (quillorbit / nginx, medians; the goal is at least 0.50)"
