#!/usr/bin/env bash
# The Go index build inside the program as ./dev build ships it (POST
# /api/code/reindex over HTTP on the loopback) beside the go/types program of
# bench/gotypes_ref on the same files (the ones the program's target lists),
# by turns: ours, go/types, ours, go/types, with the peak resident memory of
# each build (ours: the program's peak since the build began). With MEMORY=1
# it measures instead the program's resident memory before the first build,
# its peak during it, right after it and how long it takes to come back
# within 20 % of before. With SWITCHES=1 it compares answers instead: every
# use of a type switch's variable that go/types records, asked for its
# definition over HTTP, and every switch header's name, asked for its
# references, against what go/types says; it prints the count of each and of
# the answers that differ (switches go/types did not check, for want of
# their operand's type, are only counted).
#
#   bench/index_vs_gotypes.sh [path/to/quillorbit]
#
# Needs Debian's golang-go (apt-get install golang-go): the toolchain builds
# the reference, its sources are the trees. Environment: TREES ("net/http net
# cmd/compile/internal/ssa", under the toolchain's src), ROUNDS (5), MEMORY,
# SWITCHES.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${1:-$ROOT/build/quillorbit}
source "$ROOT/bench/program.sh"
need_tools go curl python3
GOSRC=$(ls -d /usr/lib/go-*/src | tail -n1)
start_program "$BIN"
(cd "$ROOT/bench/gotypes_ref" && GOFLAGS=-mod=mod GOCACHE="$WORK/gocache" go build -o "$WORK/gotypes_ref" .)

python3 - "$QO_URL" "$WORK" "$GOSRC" "${TREES:-net/http net cmd/compile/internal/ssa}" \
  "${ROUNDS:-5}" "$QO_PID" "${MEMORY:-0}" "${SWITCHES:-0}" <<'PY'
import bisect, json, os, statistics, subprocess, sys, time, urllib.parse, urllib.request

url, work, gosrc, trees, rounds, pid, memory, switches = sys.argv[1:9]
trees, rounds, memory, switches = trees.split(), int(rounds), memory == "1", switches == "1"

def call(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    r = urllib.request.Request(url + path.lstrip("/"), data, {"Content-Type": "application/json"},
                               method=method)
    env = json.load(urllib.request.urlopen(r, timeout=600))
    if env.get("code") != 0:
        sys.exit(f"bench: {path} refused: {str(env)[:300]}")
    return env.get("data")

def status_mb(key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024

def rss_mb():
    return status_mb("VmRSS")

def reset_peak():
    # The program's peak resident memory starts again from now.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")

def load():
    return float(open("/proc/loadavg").read().split()[0])

def lookup(kind, root, rel, off):
    q = urllib.parse.urlencode({"path": root, "file": rel, "offset": off})
    return call("GET", f"/api/code/{kind}?{q}")

def compare_switches(tree, root, listing):
    # go/types' answers: each header's name, and each use with its definition.
    out = subprocess.run([os.path.join(work, "gotypes_ref"), "-switches", root, listing],
                         check=True, capture_output=True, text=True).stdout
    headers, uses, unchecked = [], [], 0
    for line in out.splitlines():
        f = line.split()
        if f[0] == "unchecked":
            unchecked += 1
        elif f[0] == "header":
            headers.append((f[1], int(f[2])))
        elif f[0] == "use":
            uses.append(((f[1], int(f[2])), (f[3], int(f[4]))))
    starts = {}
    def offset(rel, line, col):
        if rel not in starts:
            data = open(os.path.join(root, rel), "rb").read()
            starts[rel] = [0] + [i + 1 for i, b in enumerate(data) if b == 10]
        return starts[rel][line - 1] + col - 1
    call("POST", "/api/code/index", {"path": root})
    bad_uses = 0
    for (rel, off), (drel, doff) in uses:
        loc = lookup("definition", root, rel, off).get("location")
        if not loc or loc.get("id") != f"{drel}:{doff}":
            bad_uses += 1
    want = {}
    for use, d in uses:
        want.setdefault(d, set()).add(use)
    bad_headers = 0
    for rel, off in headers:
        # Right: the header's name is the definition, and its references are
        # the uses go/types records for every clause's variable.
        got = lookup("references", root, rel, off)
        if not got or got["definition"].get("id") != f"{rel}:{off}":
            bad_headers += 1
            continue
        have = {(r["rel"], offset(r["rel"], r["line"], r["column"]))
                for r in got.get("references") or []}
        if have != want.get((rel, off), set()):
            bad_headers += 1
    print(f"{tree:>26} {len(uses):6} {bad_uses:10} {len(headers):8} {bad_headers:12} "
          f"{unchecked:10}  {load():.1f}", flush=True)

if switches:
    print(f"{'tree':>26} {'uses':>6} {'uses diff':>10} {'headers':>8} {'headers diff':>12} "
          f"{'unchecked':>10}  load", flush=True)
elif memory:
    print(f"{'tree':>26} {'before MB':>10} {'peak MB':>8} {'after MB':>9} {'back in s':>10}  load",
          flush=True)
else:
    print(f"{'tree':>26} {'ours ms':>9} {'go/types ms':>12} {'ratio':>6} {'ours peak MB':>13} "
          f"{'go/types peak MB':>17}  load", flush=True)
for tree in trees:
    root = os.path.join(gosrc, tree)
    target = call("GET", "/api/code/target?path=" + urllib.parse.quote(root))
    listing = os.path.join(work, tree.replace("/", "_") + ".list")
    with open(listing, "w") as f:
        for m in target.get("files", []):
            f.write(m["rel"] + "\n")

    if switches:
        compare_switches(tree, root, listing)
        continue
    peaks = {"ours": [], "ref": []}

    def ours():
        reset_peak()
        t = time.perf_counter()
        call("POST", "/api/code/reindex", {"path": root})
        ms = (time.perf_counter() - t) * 1000
        peaks["ours"].append(status_mb("VmHWM"))
        return ms

    def ref():
        t = time.perf_counter()
        p = subprocess.Popen([os.path.join(work, "gotypes_ref"), root, listing],
                             stdout=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        ms = (time.perf_counter() - t) * 1000
        p.returncode = os.waitstatus_to_exitcode(status)
        if p.returncode != 0:
            sys.exit(f"bench: gotypes_ref failed ({p.returncode})")
        peaks["ref"].append(usage.ru_maxrss / 1024)
        return ms

    if memory:
        # The memory the program holds before, then after one build, polled
        # until it is back within 20 % of before (the index it keeps included).
        time.sleep(3)
        before = rss_mb()
        ours()
        after = rss_mb()
        start, back = time.perf_counter(), None
        while time.perf_counter() - start < 30:
            if rss_mb() <= before * 1.2:
                back = time.perf_counter() - start
                break
            time.sleep(0.1)
        print(f"{tree:>26} {before:10.1f} {peaks['ours'][-1]:8.1f} {after:9.1f} "
              f"{'never' if back is None else f'{back:.1f}':>10}  {load():.1f} "
              f"(now {rss_mb():.1f} MB)", flush=True)
        continue
    ours(); ref()  # one of each to warm up
    for v in peaks.values(): v.clear()
    a, b, loads = [], [], []
    for _ in range(rounds):
        a.append(ours())
        b.append(ref())
        loads.append(load())
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{tree:>26} {ma:9.1f} {mb:12.1f} {ma / mb:6.2f} {statistics.median(peaks['ours']):13.1f} "
          f"{statistics.median(peaks['ref']):17.1f}  {statistics.median(loads):.1f}", flush=True)
PY
