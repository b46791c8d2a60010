#!/usr/bin/env bash
# Small messages from the control as the Windows module builds it, under
# Wine, to the bench sink: the figure for the Windows socket library.
#
#   bench/windows.sh [COUNT]      # 200 messages by default, best of 3
#
# Needs the Windows build (tests/stages/windows.sh makes it, in build-win32;
# KORVEX_WINDOWS_BUILD_DIR names another), Wine, and root for the sink's
# port 25 on 127.0.0.25, the control's own path. Makes a Wine prefix of its
# own and removes it at the end. Prints one line per run and the best.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
WIN_BUILD=${KORVEX_WINDOWS_BUILD_DIR:-$ROOT/build-win32}
BUILD=${KORVEX_BENCH_BUILD_DIR:-$ROOT/build-bench}
COUNT=${1:-200}
ADDRESS=127.0.0.25

[ -f "$WIN_BUILD/CMakeCache.txt" ] || { echo "windows.sh: no Windows build in $WIN_BUILD (run tests/stages/windows.sh)" >&2; exit 1; }
command -v wine > /dev/null || { echo "windows.sh: wine is not installed" >&2; exit 1; }
cmake "$WIN_BUILD" > /dev/null
cmake --build "$WIN_BUILD" --target small_messages > /dev/null
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$BUILD" --target smtp_sink > /dev/null

WORK=$(mktemp -d)
SINK_PID=""
cleanup() {
  if [ -n "$SINK_PID" ]; then kill "$SINK_PID" 2> /dev/null || true; wait "$SINK_PID" 2> /dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all
wineboot -i > /dev/null 2>&1

"$BUILD/bench/smtp_sink" --address "$ADDRESS" --port 25 --idle-exit 120 --max-seconds 900 \
  --report "$WORK/sink.report" --ready "$WORK/sink.ready" 2> "$WORK/sink.err" &
SINK_PID=$!
for _ in $(seq 50); do [ -s "$WORK/sink.ready" ] && break; sleep 0.05; done
[ -s "$WORK/sink.ready" ] || { cat "$WORK/sink.err" >&2; exit 1; }

best=""
for run in 1 2 3; do
  line=$(wine "$WIN_BUILD/bench/small_messages.exe" "$ADDRESS" "$COUNT")
  echo "run $run: $line"
  ms=$(sed -n 's/.*per_message_ms=\([0-9.]*\).*/\1/p' <<< "$line")
  if [ -z "$best" ] || awk "BEGIN { exit !($ms < $best) }"; then best=$ms; fi
done
echo "best: $best ms per message ($COUNT messages, one session each, under $(wine --version))"
