# Shared by the benchmarks that drive quillorbit with wrk, most of them beside
# nginx (sourced, not run):
# a scratch folder, quillorbit on a port the system picks, nginx on another
# free loopback port over a folder of files, and wrk's figures. Both servers
# and the folder go away when the sourcing script ends.
#
# Needs the Debian packages wrk and curl, and nginx for start_nginx
# (apt-get install wrk nginx); CI never runs these scripts.

need_tool() {
  command -v "$1" >/dev/null 2>&1 || { echo "bench: $1 is missing (apt-get install $1)" >&2; exit 2; }
}
need_tool wrk
need_tool curl

WORK=$(mktemp -d /tmp/qo-bench-XXXXXX)
chmod 755 "$WORK"
mkdir -p "$WORK/www"
QO_PID=""
NGINX_PID=""
pair_cleanup() {
  [ -n "$QO_PID" ] && kill -TERM "$QO_PID" 2>/dev/null && wait "$QO_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill -QUIT "$NGINX_PID" 2>/dev/null || true
  sleep 0.2
  rm -rf "$WORK"
}
trap pair_cleanup EXIT

# start_quillorbit BIN: sets QO_URL ("http://127.0.0.1:PORT/") and QO_PID.
start_quillorbit() {
  [ -x "$1" ] || { echo "bench: no program at $1 (build it first)" >&2; exit 2; }
  XDG_CONFIG_HOME="$WORK/cfg" "$1" -data-dir "$WORK/data" >"$WORK/qo.out" 2>"$WORK/qo.err" &
  QO_PID=$!
  for _ in $(seq 1 100); do
    [ -s "$WORK/qo.out" ] && break
    sleep 0.05
  done
  QO_URL=$(head -n1 "$WORK/qo.out")
  [ -n "$QO_URL" ] || { echo "bench: quillorbit printed no address" >&2; cat "$WORK/qo.err" >&2; exit 1; }
}

# start_nginx [LOCATIONS]: nginx over $WORK/www with extra location blocks;
# sets NGINX_URL ("http://127.0.0.1:PORT") and NGINX_PID.
start_nginx() {
  local port user_line=""
  need_tool nginx
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$WORK/nginx.conf" <<CONF
$user_line
worker_processes auto;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  include /etc/nginx/mime.types;
  client_body_temp_path $WORK/tmp-body;
  proxy_temp_path $WORK/tmp-proxy;
  fastcgi_temp_path $WORK/tmp-fastcgi;
  uwsgi_temp_path $WORK/tmp-uwsgi;
  scgi_temp_path $WORK/tmp-scgi;
  server {
    listen 127.0.0.1:$port;
    root $WORK/www;
    ${1:-}
  }
}
CONF
  nginx -c "$WORK/nginx.conf" -p "$WORK" &
  NGINX_PID=$!
  NGINX_URL="http://127.0.0.1:$port"
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "$NGINX_URL/" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "bench: nginx did not start" >&2
  cat "$WORK/nginx-error.log" >&2
  exit 1
}

# wrk_run THREADS CONNECTIONS URL: runs wrk (its report on standard error) and
# prints "REQUESTS_PER_SECOND P50_MS". WRK_TIMEOUT (2s) is wrk's own limit per
# request.
wrk_run() {
  wrk --latency --timeout "${WRK_TIMEOUT:-2s}" -t"$1" -c"$2" -d"${DURATION:-10s}" "$3" | tee "$WORK/wrk.txt" >&2
  if grep -q 'Non-2xx\|Socket errors' "$WORK/wrk.txt"; then
    echo "bench: wrk saw failed requests on $3" >&2
    exit 1
  fi
  awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000
      return v
    }
    /^Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    END { printf "%s %.3f\n", rps, p50 }' "$WORK/wrk.txt"
}

# median V...: the middle value (the lower middle for an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b == 0 ? 0 : a / b) }'; }
