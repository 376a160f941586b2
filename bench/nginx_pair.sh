# Sourced by the scripts that compare quillorbit's server with nginx: starts
# both on free loopback ports, nginx serving the very bytes of quillorbit's
# GET /api/health as a static file, and stops both on exit.
#
# After start_pair: QO_PID, QO_PORT, QO_HEALTH, NGINX_PID, NGINX_PORT,
# NGINX_HEALTH, WORK (a temporary folder). NGINX_MAIN, NGINX_EVENTS (instead
# of 1024 worker connections), NGINX_HTTP and NGINX_SERVER add
# lines to nginx's main, events, http and server blocks.

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (apt-get install $tool)" >&2; exit 2; }
  done
}

QO_PID=""
NGINX_PID=""
WORK=""
stop_pair() {
  [ -n "$QO_PID" ] && kill -TERM "$QO_PID" 2>/dev/null && wait "$QO_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill -QUIT "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  [ -n "$WORK" ] && rm -rf "$WORK"
}

start_pair() {
  local bin=$1
  [ -x "$bin" ] || { echo "bench: no program at $bin (build it first)" >&2; exit 2; }
  WORK=$(mktemp -d /tmp/qo-bench-XXXXXX)
  chmod 755 "$WORK"
  trap stop_pair EXIT

  # quillorbit, on a port the system picks, with a home and XDG folders of its
  # own; its first output line is the address.
  mkdir -p "$WORK/home" "$WORK/run"
  chmod 700 "$WORK/run"
  HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/cfg" XDG_DATA_HOME="$WORK/share" \
    XDG_RUNTIME_DIR="$WORK/run" "$bin" -data-dir "$WORK/data" >"$WORK/qo.out" 2>"$WORK/qo.err" &
  QO_PID=$!
  local _
  for _ in $(seq 1 100); do
    [ -s "$WORK/qo.out" ] && break
    sleep 0.05
  done
  local url
  url=$(head -n1 "$WORK/qo.out")
  [ -n "$url" ] || { echo "bench: quillorbit printed no address" >&2; cat "$WORK/qo.err" >&2; exit 1; }
  QO_HEALTH="${url}api/health"
  QO_PORT=${url#http://127.0.0.1:}
  QO_PORT=${QO_PORT%/}

  mkdir -p "$WORK/www/api"
  curl -s "$QO_HEALTH" >"$WORK/www/api/health"
  NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$WORK/nginx.conf" <<CONF
$user_line
worker_processes auto;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
${NGINX_MAIN:-}
events { ${NGINX_EVENTS:-worker_connections 1024;} }
http {
  access_log off;
  client_body_temp_path $WORK/tmp-body;
  proxy_temp_path $WORK/tmp-proxy;
  fastcgi_temp_path $WORK/tmp-fastcgi;
  uwsgi_temp_path $WORK/tmp-uwsgi;
  scgi_temp_path $WORK/tmp-scgi;
  ${NGINX_HTTP:-}
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
    ${NGINX_SERVER:-}
    location = /api/health {
      default_type "application/json; charset=utf-8";
      add_header Cache-Control no-store;
    }
  }
}
CONF
  nginx -c "$WORK/nginx.conf" -p "$WORK" &
  NGINX_PID=$!
  NGINX_HEALTH="http://127.0.0.1:$NGINX_PORT/api/health"
  for _ in $(seq 1 100); do
    curl -sf "$NGINX_HEALTH" >/dev/null 2>&1 && break
    sleep 0.05
  done
  if ! cmp -s <(curl -s "$QO_HEALTH") <(curl -s "$NGINX_HEALTH"); then
    echo "bench: the two servers do not send the same body" >&2
    exit 1
  fi
}

# min / median / max of the numbers given.
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

# wrk_run THREADS CONNECTIONS URL: runs wrk (its report on standard error) and
# prints "REQUESTS_PER_SECOND P50_MS P99_MS"; a failed request ends the script.
# WRK_TIMEOUT (2s) is wrk's own limit per request.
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
    $1 == "99%" { p99 = ms($2) }
    END { printf "%s %.3f %.3f\n", rps, p50, p99 }' "$WORK/wrk.txt"
}

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b == 0 ? 0 : a / b) }'; }
