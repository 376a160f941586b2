#!/usr/bin/env bash
# Slow and waiting clients, quillorbit's server against nginx with the same
# limits (client_header_timeout and client_body_timeout 10 s, send_timeout
# 30 s, keepalive_timeout 75 s), the two taking turns within each round:
#   waits      3,000 held requests (quillorbit: the agent API's long poll;
#              nginx: a proxied request whose upstream never answers)
#   heads      2,000 request heads coming a byte a second
#   bodies     2,000 POST bodies coming a byte a second
#   keepalive  1,000 keep-alive connections asking GET /api/health back to back
#   readers    1,000 GETs of a 1 MB file read at 64 KiB a second each, then one
#              more request on each connection (the lost ones are counted)
#   review     wrk 4 x 32 on GET /api/review/get of a 1,000-opinion document
#              (nginx: the same reply bytes as a file) for 5 s
# For each: the server's threads and resident memory before, at the peak and
# 30 s after (and when it first came back within 20 % of the start), and a
# health probe on fresh connections while the burst is held (p50 / p99), with
# the load average at the start of the row.
#
#   bench/slow_clients_vs_nginx.sh [path/to/quillorbit] [path/to/slow_clients]
#
# Needs the Debian packages nginx, wrk, curl and python3, installed by hand
# (apt-get install nginx wrk); CI never runs this. The client is built with
# the benchmarks (./dev bench, or cmake -DQO_BUILD_BENCH=ON and the target
# slow_clients). Environment: ROUNDS (1), HOLD (8 s), BURSTS (all, in the
# order above), and the counts WAITS, HEADS, BODIES, KEEPALIVE, READERS.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/quillorbit}
CLIENT=${2:-$ROOT/build-bench/bench/slow_clients}
ROUNDS=${ROUNDS:-1}
HOLD=${HOLD:-8}
BURSTS=${BURSTS:-waits heads bodies keepalive readers review}
WAITS=${WAITS:-3000}
HEADS=${HEADS:-2000}
BODIES=${BODIES:-2000}
KEEPALIVE=${KEEPALIVE:-1000}
READERS=${READERS:-1000}
source "$ROOT/bench/nginx_pair.sh"

need_tools nginx wrk curl python3
[ -x "$CLIENT" ] || { echo "bench: no client at $CLIENT (./dev bench builds it)" >&2; exit 2; }

# nginx's upstream for the held requests and the bodies: it takes every
# connection and never answers.
HOLD_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
python3 - "$HOLD_PORT" <<'PY' &
import asyncio, resource, sys
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
async def hold(reader, writer):
    while await reader.read(65536):
        pass
    writer.close()
async def main():
    server = await asyncio.start_server(hold, "127.0.0.1", int(sys.argv[1]), backlog=8192)
    await server.serve_forever()
asyncio.run(main())
PY
HOLD_PID=$!
trap 'kill $HOLD_PID 2>/dev/null; stop_pair' EXIT

NGINX_MAIN="worker_rlimit_nofile 65536;"
NGINX_EVENTS="worker_connections 30000;"
NGINX_HTTP="client_header_timeout 10s; client_body_timeout 10s; send_timeout 30s;
  keepalive_timeout 75s; keepalive_requests 1000000;"
NGINX_SERVER="location /wait { proxy_pass http://127.0.0.1:$HOLD_PORT; proxy_read_timeout 900s; }
    location /echo { proxy_pass http://127.0.0.1:$HOLD_PORT; proxy_read_timeout 900s; }"
start_pair "$BIN"
trap 'kill $HOLD_PID 2>/dev/null; stop_pair' EXIT
NGINX_PIDS="$NGINX_PID,$(pgrep -P "$NGINX_PID" | paste -sd, -)"
QO_URL=${QO_HEALTH%api/health}

# The files the readers and the review rows read.
head -c 1000000 /dev/urandom >"$WORK/www/big.bin"
DOC="$WORK/www/doc.md"
for i in $(seq 1 1000); do echo "第 $i 行：评审对象的正文，含 <标记> 与 \"引号\"。"; done >"$DOC"

# The long poll's proposal: an agent granted a document, a batch of one
# resolved opinion on it, and a proposal on the batch; and the document's
# 1,000 opinions for the review row.
read -r TOKEN PROPOSAL < <(python3 - "$QO_URL" "$DOC" <<'PY'
import json, sys, urllib.error, urllib.request
url, doc = sys.argv[1], sys.argv[2]
def call(path, body=None, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = None if body is None else json.dumps(body).encode()
    try:
        reply = json.load(urllib.request.urlopen(urllib.request.Request(url + path, data, headers)))
    except urllib.error.HTTPError as e:
        sys.exit(f"bench: {path} failed: {e.code} {e.read().decode()}")
    if reply.get("code", 0) != 0:
        sys.exit(f"bench: {path} failed: {reply}")
    return reply.get("data")
lines = open(doc, encoding="utf-8").read().splitlines()
call("api/review/commit", {"path": doc, "content": "\n".join(lines) + "\n"})
text = "这一处的表述需要再斟酌：术语前后不一致，例子与正文不符，<b>标记</b> & \"引号\" 也要统一。" * 3
first = None
for i in range(len(lines)):
    op = call("api/review/opinion/add", {"path": doc, "version": 1, "line": i + 1, "end_line": i + 1,
                                         "quote": lines[i], "comment": f"{i}: {text}",
                                         "suggest": text})
    first = first or op["id"]
call("api/review/opinion/status", {"path": doc, "id": first, "status": "resolved"})
agent = call("api/agent/create", {"name": "bench", "kind": "mcp"})["agent"]["id"]
token = call("api/agent/token?id=" + agent)["token"]
call("api/agent/grant", {"path": doc, "agent_id": agent, "allow": True})
batch = call("api/review/export", {"path": doc, "save_path": doc + ".batch.md"})["batch"]
proposal = call("api/agent/v1/propose", {"batch_id": batch, "changes": [
    {"opinion_id": first, "line": 1, "quote": lines[0], "replace": "改写", "reason": "bench"}]},
    token)["proposal_id"]
print(token, proposal)
PY
)
[ -n "$PROPOSAL" ] || { echo "bench: no proposal to wait on" >&2; exit 1; }
# The wait is one the server holds: asked to look once, it answers "timeout".
curl -s -H "Authorization: Bearer $TOKEN" \
  "${QO_URL}api/agent/v1/proposal/wait?timeout=0&proposal_id=$PROPOSAL" | grep -q '"status":"timeout"' ||
  { echo "bench: the proposal's wait does not answer as a wait" >&2; exit 1; }
REVIEW_GET="${QO_URL}api/review/get?path=$DOC"
curl -s "$REVIEW_GET" >"$WORK/www/review.json"

load() { cut -d' ' -f1 /proc/loadavg; }

# run SERVER BURST: one row.
run() {
  local server=$1 burst=$2 port pids count path header="" wrk_url=""
  if [ "$server" = quillorbit ]; then port=$QO_PORT pids=$QO_PID; else port=$NGINX_PORT pids=$NGINX_PIDS; fi
  case $burst in
    waits) count=$WAITS
      if [ "$server" = quillorbit ]; then
        path="/api/agent/v1/proposal/wait?timeout=900&proposal_id=$PROPOSAL"
        header="Authorization: Bearer $TOKEN"
      else path=/wait; fi ;;
    heads) count=$HEADS path=/api/health ;;
    bodies) count=$BODIES
      if [ "$server" = quillorbit ]; then path=/api/fs/save; else path=/echo; fi ;;
    keepalive) count=$KEEPALIVE path=/api/health ;;
    readers) count=$READERS
      if [ "$server" = quillorbit ]; then path="/api/fs/raw?path=$WORK/www/big.bin"; else path=/big.bin; fi ;;
    review) count=0 path=/
      if [ "$server" = quillorbit ]; then wrk_url=$REVIEW_GET; else wrk_url="http://127.0.0.1:$NGINX_PORT/review.json"; fi ;;
  esac
  local at
  at=$(load)
  local burst_kind=$burst hold=$HOLD wrk_pid=""
  if [ -n "$wrk_url" ]; then
    burst_kind=none hold=5
    wrk --timeout 10s -t4 -c32 -d5s "$wrk_url" >"$WORK/wrk-review.txt" 2>&1 &
    wrk_pid=$!
  fi
  local out
  out=$("$CLIENT" "$burst_kind" "$count" "$hold" "$port" "$pids" "$path" "$header")
  if [ -n "$wrk_pid" ]; then wait "$wrk_pid"; fi
  # threads B P A rss_mb B P A back_s S probe_ms P50 P99 probes N failed F served S lost L
  echo "$out" | awk -v b="$burst" -v s="$server" -v l="$at" '{
    printf "| %s | %s | %s / %s / %s | %s / %s / %s | %s | %s / %s | %s | %s | %s | %s |\n",
      b, s, $2, $3, $4, $6, $7, $8, ($10 < 0 ? "not in 30 s" : $10 " s"), $12, $13, $17, $19, $21, l }'
}

echo "| burst | server | threads before / peak / 30 s after | RSS MB before / peak / 30 s after | back within 20 % | probe ms p50 / p99 | probes failed | served | lost | load |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for round in $(seq 1 "$ROUNDS"); do
  for burst in $BURSTS; do
    # The servers take turns, and which goes first changes every round.
    if [ $((round % 2)) -eq 1 ]; then order="quillorbit nginx"; else order="nginx quillorbit"; fi
    for server in $order; do run "$server" "$burst"; done
  done
done
