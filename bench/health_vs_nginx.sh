#!/usr/bin/env bash
# Request rate of GET /api/health on quillorbit's server against nginx serving
# the same reply bytes as a static file, both driven by wrk on the loopback.
#
#   bench/health_vs_nginx.sh [path/to/quillorbit]
#
# Needs the Debian packages wrk and nginx. Environment: DURATION (default
# 10s), CONNECTIONS (32), THREADS (4).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/quillorbit}
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-4}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (apt-get install $tool)" >&2; exit 2; }
done
[ -x "$BIN" ] || { echo "bench: no program at $BIN (build it first)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/qo-bench-XXXXXX)
chmod 755 "$WORK"
QO_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$QO_PID" ] && kill -TERM "$QO_PID" 2>/dev/null && wait "$QO_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill -QUIT "$NGINX_PID" 2>/dev/null || true
  sleep 0.2
  rm -rf "$WORK"
}
trap cleanup EXIT

# quillorbit, on a port the system picks; its first output line is the address.
XDG_CONFIG_HOME="$WORK/cfg" "$BIN" -data-dir "$WORK/data" >"$WORK/qo.out" 2>"$WORK/qo.err" &
QO_PID=$!
for _ in $(seq 1 100); do
  [ -s "$WORK/qo.out" ] && break
  sleep 0.05
done
QO_URL=$(head -n1 "$WORK/qo.out")
[ -n "$QO_URL" ] || { echo "bench: quillorbit printed no address" >&2; cat "$WORK/qo.err" >&2; exit 1; }
QO_HEALTH="${QO_URL}api/health"

# nginx on another free loopback port, serving the very bytes of the reply.
mkdir -p "$WORK/www/api"
curl -s "$QO_HEALTH" >"$WORK/www/api/health"
NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
USER_LINE=""
[ "$(id -u)" -eq 0 ] && USER_LINE="user root;"
cat >"$WORK/nginx.conf" <<EOF
$USER_LINE
worker_processes auto;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/tmp-body;
  proxy_temp_path $WORK/tmp-proxy;
  fastcgi_temp_path $WORK/tmp-fastcgi;
  uwsgi_temp_path $WORK/tmp-uwsgi;
  scgi_temp_path $WORK/tmp-scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    location = /api/health {
      default_type "application/json; charset=utf-8";
      add_header Cache-Control no-store;
    }
  }
}
EOF
nginx -c "$WORK/nginx.conf" -p "$WORK" &
NGINX_PID=$!
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$NGINX_PORT/api/health" >/dev/null 2>&1 && break
  sleep 0.05
done
if ! cmp -s <(curl -s "$QO_HEALTH") <(curl -s "http://127.0.0.1:$NGINX_PORT/api/health"); then
  echo "bench: the two servers do not send the same body" >&2
  exit 1
fi

rate() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "$1" | tee "$WORK/wrk.txt" >&2
  awk '/^Requests\/sec:/ { print $2 }' "$WORK/wrk.txt"
}

echo "== quillorbit $QO_HEALTH" >&2
QO_RATE=$(rate "$QO_HEALTH")
echo "== nginx http://127.0.0.1:$NGINX_PORT/api/health" >&2
NGINX_RATE=$(rate "http://127.0.0.1:$NGINX_PORT/api/health")

RATIO=$(awk -v a="$QO_RATE" -v b="$NGINX_RATE" 'BEGIN { printf "%.2f", a / b }')
echo "quillorbit: $QO_RATE req/s"
echo "nginx:      $NGINX_RATE req/s"
echo "ratio:      $RATIO (quillorbit / nginx; the goal is at least 0.50)"
