#!/usr/bin/env bash
# GET /api/review/get of a document with OPINIONS opinions (1,000 by default,
# about a megabyte of reply) against the real program, driven by wrk on the
# loopback:
#   latency at one connection (median, goal under 10 ms) and requests/s;
#   requests/s at THREADS x CONNECTIONS;
#   the process's resident memory before the first get, at its peak, at the
#   load's end and two seconds later (goal: back near where it started).
# There is no second server to put beside it: the references are the goals.
#
#   bench/review_get.sh [path/to/quillorbit]
#
# Needs the Debian packages wrk and nginx (apt-get install wrk nginx). Environment:
# OPINIONS (1000), DURATION (5s), CONNECTIONS (32), THREADS (4).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/quillorbit}
OPINIONS=${OPINIONS:-1000}
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-4}
# A megabyte per reply on a busy machine can take longer than wrk's 2 s.
WRK_TIMEOUT=${WRK_TIMEOUT:-10s}
source "$ROOT/bench/nginx_pair.sh"

need_tools wrk nginx curl python3
# The shared start brings nginx up too; nothing here asks it.
start_pair "$BIN"
QO_URL=${QO_HEALTH%api/health}
DOC="$WORK/www/doc.md"
for i in $(seq 1 "$OPINIONS"); do echo "第 $i 行：评审对象的正文，含 <标记> 与 \"引号\"。"; done >"$DOC"

# The opinions, added through the API as the page adds them; each carries a
# comment and a suggestion of some 400 bytes each.
python3 - "$QO_URL" "$DOC" "$OPINIONS" <<'PY'
import json, sys, urllib.request
url, doc, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = open(doc, encoding="utf-8").read().splitlines()
body = "这一处的表述需要再斟酌：术语前后不一致，例子与正文不符，<b>标记</b> & \"引号\" 也要统一。" * 3
for i in range(n):
    req = {"path": doc, "line": i + 1, "end_line": i + 1, "quote": lines[i],
           "comment": f"{i}: {body}", "suggest": body}
    r = urllib.request.Request(url + "api/review/opinion/add", json.dumps(req).encode(),
                               {"Content-Type": "application/json"})
    reply = json.load(urllib.request.urlopen(r))
    if reply.get("code") != 0:
        sys.exit(f"bench: adding opinion {i} failed: {reply}")
PY

GET="${QO_URL}api/review/get?path=$DOC"
REPLY_BYTES=$(curl -s "$GET" | wc -c)
COUNT=$(curl -s "$GET" | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["data"]["opinions"]))')
[ "$COUNT" -eq "$OPINIONS" ] || { echo "bench: the reply holds $COUNT opinions, not $OPINIONS" >&2; exit 1; }

# kB of one line of /proc/PID/status.
mem() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$QO_PID/status"; }
RSS_START=$(mem VmRSS)

echo "== one connection" >&2
read -r RATE1 P50 _ < <(wrk_run 1 1 "$GET")
echo "== ${THREADS}x${CONNECTIONS}" >&2
read -r RATE_N P50_N _ < <(wrk_run "$THREADS" "$CONNECTIONS" "$GET")
RSS_PEAK=$(mem VmHWM)
RSS_END=$(mem VmRSS)
# The program gives the pages of large replies back after a quiet second.
sleep 2
RSS_AFTER=$(mem VmRSS)

mb() { awk -v k="$1" 'BEGIN { printf "%.1f MB", k / 1024 }'; }
echo "GET /api/review/get, $OPINIONS opinions, reply $REPLY_BYTES bytes"
echo "1 connection:   p50 $P50 ms (goal: under 10 ms), $RATE1 req/s"
echo "${THREADS}x${CONNECTIONS}:          p50 $P50_N ms, $RATE_N req/s"
echo "resident memory: before $(mb "$RSS_START"), peak $(mb "$RSS_PEAK"), at the load's end $(mb "$RSS_END"), 2 s later $(mb "$RSS_AFTER")" \
  "(after / before $(ratio "$RSS_AFTER" "$RSS_START"); goal: near 1)"
