#!/usr/bin/env bash
# The editor's file routes against nginx serving the same files, driven by wrk
# on the loopback, in one run and interleaved (quillorbit, then nginx, round
# after round; each figure is the median of its rounds):
#   GET /api/fs/read of a 100 KB Markdown file   req/s at THREADS x CONNECTIONS, goal >= 0.5 of nginx
#   GET /api/fs/raw  of the same file             req/s at THREADS x CONNECTIONS, goal >= 0.75 of nginx
#   GET /api/fs/read of the 100 KB file           median latency at one connection
#   GET /api/fs/read of a 1 MB Markdown file      median latency at one connection, goal < 10 ms
#
#   bench/fs_vs_nginx.sh [path/to/quillorbit]
#
# Needs the Debian packages wrk and nginx (apt-get install wrk nginx).
# Environment: DURATION (default 5s), ROUNDS (3), CONNECTIONS (32), THREADS (4).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/quillorbit}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-4}
source "$ROOT/bench/nginx_pair.sh"

# A Markdown text of at least $2 bytes: Chinese prose, lists, code with the
# characters the reply must escape, and CRLF-free lines.
make_markdown() {
  python3 - "$1" "$2" <<'PY'
import sys
out, want = sys.argv[1], int(sys.argv[2])
parts, size, i = [], 0, 0
while size < want:
    i += 1
    part = f"""## 第 {i} 节：评审说明

评审人在这里写下对本节的意见，包括“引号”、<尖括号>、& 符号和 "ASCII quotes"。
这一段文字足够长，用来模拟真实文档中常见的中文段落，其中夹杂 English words、数字 {i}
以及反斜杠 \\ 和制表符\t之类需要转义的字符。

- 列表项一：检查术语是否一致
- 列表项二：确认示例代码可以运行

```go
func section{i}(a, b int) bool {{ return a < b && b > 0 }}
```

""".encode()
    parts.append(part)
    size += len(part)
open(out, "wb").write(b"".join(parts))
PY
}

need_tools wrk nginx curl python3
NGINX_HTTP="sendfile on; include /etc/nginx/mime.types;"
start_pair "$BIN"
QO_URL=${QO_HEALTH%api/health}
NGINX_URL="http://127.0.0.1:$NGINX_PORT"
make_markdown "$WORK/www/doc.md" 102400
make_markdown "$WORK/www/big.md" 1048576
DOC="$WORK/www/doc.md"
BIG="$WORK/www/big.md"
QO_READ="${QO_URL}api/fs/read?path=$DOC"
QO_RAW="${QO_URL}api/fs/raw?path=$DOC"
QO_BIG="${QO_URL}api/fs/read?path=$BIG"

# The routes must answer with the file's text before anything is timed.
cmp -s <(curl -s "$QO_RAW") "$DOC" || { echo "bench: /api/fs/raw does not send the file" >&2; exit 1; }
curl -s "$QO_READ" | grep -q '^{"code":0,' || { echo "bench: /api/fs/read fails" >&2; exit 1; }
cmp -s <(curl -s "$NGINX_URL/doc.md") "$DOC" || { echo "bench: nginx does not send the file" >&2; exit 1; }

declare -A FIG
# measure NAME THREADS CONNECTIONS QO_URL NGINX_URL: one round of one case.
measure() {
  local name=$1 t=$2 c=$3 rps p50 p99
  echo "== $name: quillorbit" >&2
  read -r rps p50 p99 < <(wrk_run "$t" "$c" "$4")
  FIG[$name.qo.rps]+="$rps " FIG[$name.qo.p50]+="$p50 "
  echo "== $name: nginx" >&2
  read -r rps p50 p99 < <(wrk_run "$t" "$c" "$5")
  FIG[$name.ng.rps]+="$rps " FIG[$name.ng.p50]+="$p50 "
}

for round in $(seq 1 "$ROUNDS"); do
  echo "== round $round of $ROUNDS" >&2
  measure read "$THREADS" "$CONNECTIONS" "$QO_READ" "$NGINX_URL/doc.md"
  measure raw "$THREADS" "$CONNECTIONS" "$QO_RAW" "$NGINX_URL/doc.md"
  measure read1 1 1 "$QO_READ" "$NGINX_URL/doc.md"
  measure big1 1 1 "$QO_BIG" "$NGINX_URL/big.md"
done

# shellcheck disable=SC2086 # the figures are space-separated lists
fig() { median ${FIG[$1]}; }
row() {  # row LABEL NAME KIND(rps|p50) GOAL
  local q n
  q=$(fig "$2.qo.$3") n=$(fig "$2.ng.$3")
  if [ "$3" = rps ]; then
    printf '%-44s quillorbit %10s req/s   nginx %10s req/s   ratio %s  (%s)\n' "$1" "$q" "$n" "$(ratio "$q" "$n")" "$4"
  else
    printf '%-44s quillorbit %8s ms   nginx %8s ms   ratio %s  (%s)\n' "$1" "$q" "$n" "$(ratio "$q" "$n")" "$4"
  fi
}
echo "median of $ROUNDS rounds of $DURATION each; ratio = quillorbit / nginx; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
row "GET /api/fs/read 100 KB, ${THREADS}x${CONNECTIONS}" read rps "goal: ratio >= 0.5"
row "GET /api/fs/raw 100 KB, ${THREADS}x${CONNECTIONS}" raw rps "goal: ratio >= 0.75"
row "GET /api/fs/read 100 KB, 1 connection, p50" read1 p50 "latency"
row "GET /api/fs/read 1 MB, 1 connection, p50" big1 p50 "goal: quillorbit < 10 ms"
