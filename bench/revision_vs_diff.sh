#!/usr/bin/env bash
# POST /api/agent/v1/revision with a whole new "content" against the program as
# ./dev build ships it, over HTTP on the loopback, beside GNU diff on the same
# pair of files (its process start included), by turns: ours, diff, ours, diff.
# Each case is an L-line Markdown-like document with C changed lines spread
# evenly over it; the time of ours runs from the request's first byte to the
# reply's last (the JSON body is encoded beforehand, as an agent has it).
#
#   bench/revision_vs_diff.sh [path/to/quillorbit]
#
# Environment: CASES ("100000:3 100000:100 1000000:3 1000000:100"), ROUNDS (7).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/quillorbit}
source "$ROOT/bench/program.sh"
need_tools diff curl python3
start_program "$BIN"

python3 - "$QO_URL" "$WORK" "${CASES:-100000:3 100000:100 1000000:3 1000000:100}" "${ROUNDS:-7}" <<'PY'
import http.client, json, os, random, statistics, subprocess, sys, time, urllib.parse

url, work, cases, rounds = sys.argv[1], sys.argv[2], sys.argv[3].split(), int(sys.argv[4])
host = urllib.parse.urlparse(url)

def conn():
    return http.client.HTTPConnection(host.hostname, host.port, timeout=600)

def call(_, method, path, body=None, token=None, raw=None):
    # A connection of its own each time: one left idle while the next case is
    # made would be closed by the server.
    c = conn()
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    c.request(method, path, body=data, headers=headers)
    r = c.getresponse()
    env = json.loads(r.read())
    c.close()
    if env.get("code") != 0:
        sys.exit(f"bench: {path} refused: {str(env)[:300]}")
    return env.get("data")

words = ["review", "change", "block", "text", "line", "quote", "agent", "batch", "the", "a",
         "of", "version", "draft", "opinion", "file", "folder", "diff", "round"]

def document(n):
    rng = random.Random(7)
    out = []
    for i in range(n):
        if i % 7 == 6:
            out.append("")
            continue
        head = "## " if i % 7 == 0 else ""
        out.append(head + " ".join(rng.choice(words) for _ in range(6 + rng.randrange(8))) + f" {i}.")
    return out

human = conn()
created = call(human, "POST", "/api/agent/create", {"name": "bench", "kind": "mcp"})
agent_id = created["agent"]["id"]
token = call(human, "GET", "/api/agent/token?id=" + agent_id)["token"]
agent = conn()

def load():
    return open("/proc/loadavg").read().split()[0]

print(f"{'case':>22} {'ours ms':>10} {'diff ms':>10} {'ratio':>7}  load", flush=True)
for case in cases:
    lines, changes = (int(x) for x in case.split(":"))
    old = document(lines)
    new = list(old)
    for k in range(changes):
        at = (k * 2 + 1) * lines // (2 * changes)
        new[at] = new[at] + " (changed)"
    old_text = "\n".join(old) + "\n"
    new_text = "\n".join(new) + "\n"
    doc = os.path.join(work, f"doc-{lines}-{changes}.md")
    new_path = doc + ".new"
    open(doc, "w").write(old_text)
    open(new_path, "w").write(new_text)
    call(human, "POST", "/api/review/commit", {"path": doc, "content": old_text})
    call(human, "POST", "/api/agent/grant", {"path": doc, "agent_id": agent_id, "allow": True})
    body = json.dumps({"path": doc, "summary": "bench", "content": new_text}).encode()

    def ours():
        t = time.perf_counter()
        data = call(agent, "POST", "/api/agent/v1/revision", token=token, raw=body)
        ms = (time.perf_counter() - t) * 1000
        # Every round must give the blocks that the changes make.
        got = call(agent, "GET", "/api/agent/v1/revision?path=" + urllib.parse.quote(doc) +
                   "&revision_id=" + data["revision_id"], token=token)
        if len(got["changes"]) != changes:
            sys.exit(f"bench: {len(got['changes'])} blocks for {changes} changes")
        return ms

    def gnu():
        t = time.perf_counter()
        r = subprocess.run(["diff", doc, new_path], stdout=subprocess.DEVNULL)
        ms = (time.perf_counter() - t) * 1000
        if r.returncode != 1:
            sys.exit(f"bench: diff exited {r.returncode}")
        return ms

    ours(); gnu()  # one of each to warm up
    a, b, loads = [], [], []
    for _ in range(rounds):
        a.append(ours())
        b.append(gnu())
        loads.append(float(load()))
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{case:>22} {ma:10.1f} {mb:10.1f} {ma / mb:7.2f}  {statistics.median(loads):.1f}",
          flush=True)
PY
