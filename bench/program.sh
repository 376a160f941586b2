# Sourced by the benchmarks that measure the program as ./dev build ships it
# against a reference that is no server: starts it on a free loopback port with
# a temporary data folder and stops it on exit.
#
# After start_program: QO_PID, QO_URL (ending in /), WORK (a temporary folder).

need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || { echo "bench: $tool is missing (apt-get install $tool)" >&2; exit 2; }
  done
}

QO_PID=""
WORK=""
stop_program() {
  [ -n "$QO_PID" ] && kill -TERM "$QO_PID" 2>/dev/null && wait "$QO_PID" 2>/dev/null || true
  [ -n "$WORK" ] && rm -rf "$WORK"
}

start_program() {
  local bin=$1
  [ -x "$bin" ] || { echo "bench: no program at $bin (build it first)" >&2; exit 2; }
  WORK=$(mktemp -d /tmp/qo-bench-XXXXXX)
  trap stop_program EXIT
  mkdir -p "$WORK/home" "$WORK/run"
  chmod 700 "$WORK/run"
  # Its first output line is the address.
  HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/cfg" XDG_DATA_HOME="$WORK/share" \
    XDG_RUNTIME_DIR="$WORK/run" "$bin" -data-dir "$WORK/data" >"$WORK/qo.out" 2>"$WORK/qo.err" &
  QO_PID=$!
  local _
  for _ in $(seq 1 200); do
    [ -s "$WORK/qo.out" ] && break
    sleep 0.05
  done
  QO_URL=$(head -n1 "$WORK/qo.out")
  [ -n "$QO_URL" ] || { echo "bench: quillorbit printed no address" >&2; cat "$WORK/qo.err" >&2; exit 1; }
  case "$QO_URL" in */) ;; *) QO_URL="$QO_URL/" ;; esac
}
