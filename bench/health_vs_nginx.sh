#!/usr/bin/env bash
# Request rate of GET /api/health on quillorbit's server against nginx serving
# the same reply bytes as a static file, both driven by wrk on the loopback.
#
#   bench/health_vs_nginx.sh [path/to/quillorbit]
#
# Needs the Debian packages wrk and nginx (apt-get install wrk nginx).
# Environment: DURATION (default 10s), CONNECTIONS (32), THREADS (4).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/quillorbit}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-4}
# shellcheck source=bench/nginx_pair.sh
. "$ROOT/bench/nginx_pair.sh"

start_quillorbit "$BIN"
QO_HEALTH="${QO_URL}api/health"

# nginx serves the very bytes of the reply.
mkdir -p "$WORK/www/api"
curl -s "$QO_HEALTH" >"$WORK/www/api/health"
start_nginx 'location = /api/health {
      default_type "application/json; charset=utf-8";
      add_header Cache-Control no-store;
    }'
if ! cmp -s <(curl -s "$QO_HEALTH") <(curl -s "$NGINX_URL/api/health"); then
  echo "bench: the two servers do not send the same body" >&2
  exit 1
fi

echo "== quillorbit $QO_HEALTH" >&2
read -r QO_RATE _ < <(wrk_run "$THREADS" "$CONNECTIONS" "$QO_HEALTH")
echo "== nginx $NGINX_URL/api/health" >&2
read -r NGINX_RATE _ < <(wrk_run "$THREADS" "$CONNECTIONS" "$NGINX_URL/api/health")

echo "quillorbit: $QO_RATE req/s"
echo "nginx:      $NGINX_RATE req/s"
echo "ratio:      $(ratio "$QO_RATE" "$NGINX_RATE") (quillorbit / nginx; the goal is at least 0.50)"
