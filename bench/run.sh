#!/usr/bin/env bash
# Measures Korvex side by side with the tools a user would pick instead, in one
# run on one machine, and prints every figure with its ratio:
#
#   staging        AddAttachment vs `base64 -w 60` and Python's base64.encodebytes
#   sending        AddAttachment + SendMail of a file vs curl -F (curl builds the
#                  MIME message) and Python's smtplib with the email package
#   streaming      SendMail of a staged attachment vs a plain loop of 2048-byte
#                  sends and vs curl --upload-file of the prepared message
#   small          1000 small messages in a row vs curl and smtplib
#   process start  `korvex send` vs curl and msmtp, one process per message
#   growth         staging and sending time and memory for 1, 16 and 256 MiB
#
#   bench/run.sh [--quick] [--out FILE] [--build DIR] [--dir DIR]
#
# --quick uses small sizes and counts and ends in well under two minutes.
# Installs what it compares against when missing (curl, msmtp, python3, time),
# builds the benchmark programs (RelWithDebInfo, in build-bench by default),
# and writes the results to FILE (default: <build>/bench-results.txt), with a
# PNG plot beside it when matplotlib is installed.
#
# Every server is a loopback SMTP sink that only counts bytes (bench/smtp_sink),
# started and stopped here; it also stops by itself when idle. As root the sink
# listens on 127.0.0.25, port 25, where the control and `korvex send` reach it
# as a user's relay. Without root, or when that port is taken, it listens on a
# free port of 127.0.0.1, the control is driven through its test-only transport
# seam (SetTransportForTesting with that port), and the `korvex send` rows are
# replaced by the timing host's one-message command.
#
# Times are the best of several runs (fewer for runs longer than 8 s); peak
# memory is the largest maximum resident set size that /usr/bin/time reports.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUICK=0
BUILD=$ROOT/build-bench
OUT=""
BASE_DIR=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --out) OUT=$2; shift ;;
    --build) BUILD=$2; shift ;;
    --dir) BASE_DIR=$2; shift ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; exit 64 ;;
  esac
  shift
done
OUT=${OUT:-$BUILD/bench-results.txt}

MiB=$((1024 * 1024))
if [ "$QUICK" = 1 ]; then
  STAGE_SIZES=(16 64)
  SEND_SIZE=16
  GROWTH_SIZES=(1 4 16)
  SMALL_COUNT=200
  START_COUNT=50
  REPEAT=2
else
  STAGE_SIZES=(16 256 1024)
  SEND_SIZE=256
  GROWTH_SIZES=(1 16 256)
  SMALL_COUNT=1000
  START_COUNT=200
  REPEAT=3
fi

# --- What the comparison needs ---
need=()
for package in curl msmtp python3 time cmake g++ libbenchmark-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "== installing: ${need[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" > /dev/null
fi

echo "== building in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
targets=(smtp_sink raw_send korvex_bench)
[ -d "$ROOT/apps/korvex" ] && targets+=(korvex)
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}" > /dev/null
SINK=$BUILD/bench/smtp_sink
RAW=$BUILD/bench/raw_send
KB=$BUILD/bench/korvex_bench
CLI=$BUILD/apps/korvex/korvex
[ -x "$CLI" ] || CLI=""

WORK=$(mktemp -d "$BASE_DIR/korvex-bench.XXXXXX")
SINK_PID=""
cleanup() {
  if [ -n "$SINK_PID" ]; then kill "$SINK_PID" 2> /dev/null || true; wait "$SINK_PID" 2> /dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
# Staged files go where the comparison tools write their output.
export TMPDIR=$WORK

: > "$OUT"
say() { printf '%s\n' "$*" | tee -a "$OUT"; }
# Figures in a table, printed and kept.
row() { printf "$@" | tee -a "$OUT"; }

# --- The sink ---
REPORT=$WORK/sink.report
: > "$REPORT"
start_sink() {
  rm -f "$WORK/sink.ready"
  "$SINK" --address "$1" --port "$2" --idle-exit 120 --max-seconds 3600 --report "$REPORT" \
    --ready "$WORK/sink.ready" 2> "$WORK/sink.err" &
  SINK_PID=$!
  for _ in $(seq 50); do
    [ -s "$WORK/sink.ready" ] && return 0
    kill -0 "$SINK_PID" 2> /dev/null || break
    sleep 0.05
  done
  wait "$SINK_PID" 2> /dev/null || true
  SINK_PID=""
  return 1
}
ADDRESS=127.0.0.25
if [ "$(id -u)" -eq 0 ] && start_sink "$ADDRESS" 25; then
  PORT=25
  SEAM=0
else
  ADDRESS=127.0.0.1
  start_sink "$ADDRESS" 0 || { cat "$WORK/sink.err" >&2; exit 1; }
  PORT=$(cat "$WORK/sink.ready")
  SEAM=1
fi
KB_NET=(--ip "$ADDRESS" --port "$PORT")
SMTP_URL="smtp://$ADDRESS:$PORT"

# --- Measuring ---
# measure CMD...: runs CMD up to REPEAT times (once more only while a run
# takes under 8 s); sets T (best wall seconds), M (largest peak KiB) and LAST
# (the last run's standard output). STDOUT_TO and STDIN_FROM redirect CMD;
# AFTER_EACH runs after every run, outside the timing (each run then writes a
# new output file: emptying the last one would cost the next run its time).
STDOUT_TO=""
STDIN_FROM=""
AFTER_EACH=""
measure() {
  T="" M=0 LAST=""
  local i t0 t1 t m
  for ((i = 0; i < REPEAT; i++)); do
    t0=$EPOCHREALTIME
    if ! /usr/bin/time -f %M -o "$WORK/time.out" "$@" < "${STDIN_FROM:-/dev/null}" \
        > "${STDOUT_TO:-$WORK/cmd.out}" 2> "$WORK/cmd.err"; then
      echo "run.sh: failed: $*" >&2
      sed -n '1,5p' "$WORK/cmd.err" >&2
      T="" M=0
      return 1
    fi
    t1=$EPOCHREALTIME
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    m=$(tail -n 1 "$WORK/time.out")
    if [ -z "$T" ] || awk -v a="$t" -v b="$T" 'BEGIN { exit !(a < b) }'; then T=$t; fi
    [ "$m" -gt "$M" ] && M=$m
    LAST=$(head -c 4096 "${STDOUT_TO:-$WORK/cmd.out}" 2> /dev/null || true)
    [ -z "$AFTER_EACH" ] || eval "$AFTER_EACH"
    awk -v a="$t" 'BEGIN { exit !(a > 8) }' && break
  done
  return 0
}
# The value of key=value in a korvex_bench or raw_send line.
field() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p" | head -n 1; }
# The smallest of several korvex_bench figures over REPEAT runs.
best_field() {
  local key=$1; shift
  local best="" i v
  for ((i = 0; i < REPEAT; i++)); do
    v=$(field "$key" "$("$@")")
    if [ -z "$v" ]; then echo "run.sh: failed: $*" >&2; exit 1; fi
    if [ -z "$best" ] || awk -v a="$v" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$v; fi
  done
  printf '%s' "$best"
}
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0 || a == "" || b == "") print "n/a"; else printf "%.2f", a / b }'; }
ms_per_mib() { awk -v s="$1" -v n="$2" 'BEGIN { printf "%.2f", s * 1000 / n }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
rate() { awk -v bytes="$1" -v s="$2" 'BEGIN { if (s == 0 || s == "") print "n/a"; else printf "%.0f", bytes / 1048576 / s }'; }
goal() { if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "MISSED"; fi; }
# The content bytes of the last session the sink saw, once its line is there.
last_data() {
  local before=$1
  for _ in $(seq 100); do
    [ "$(wc -l < "$REPORT")" -gt "$before" ] && break
    sleep 0.02
  done
  tail -n 1 "$REPORT" | sed -n 's/.*data=\([0-9]*\).*/\1/p'
}
sessions() { wc -l < "$REPORT"; }

# --- Inputs ---
echo "== making input files in $WORK"
make_file() { head -c $(($1 * MiB)) /dev/urandom > "$WORK/src-$1M.bin"; }
declare -A made=()
for size in "${STAGE_SIZES[@]}" "${GROWTH_SIZES[@]}" "$SEND_SIZE"; do
  [ -n "${made[$size]:-}" ] && continue
  make_file "$size"
  made[$size]=1
done
printf 'From: sender@bench.localhost\r\nTo: rcpt@bench.localhost\r\nSubject: Benchmark\r\n\r\nA message from the benchmark.\r\n' > "$WORK/small.eml"

cat > "$WORK/py_encode.py" << 'EOF'
import base64, sys
with open(sys.argv[1], "rb") as source:
    data = source.read()
sys.stdout.buffer.write(base64.encodebytes(data))
EOF
cat > "$WORK/py_send.py" << 'EOF'
import os, smtplib, sys
from email.message import EmailMessage
host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
message = EmailMessage()
message["From"] = "sender@bench.localhost"
message["To"] = "rcpt@bench.localhost"
message["Subject"] = "Benchmark"
message.set_content("A message from the benchmark.")
with open(path, "rb") as source:
    message.add_attachment(source.read(), maintype="application", subtype="octet-stream",
                           filename=os.path.basename(path))
with smtplib.SMTP(host, port) as client:
    client.send_message(message)
EOF
cat > "$WORK/py_small.py" << 'EOF'
import smtplib, sys, time
host, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(path, "rb") as source:
    message = source.read()
start = time.perf_counter()
for _ in range(count):
    with smtplib.SMTP(host, port) as client:
        client.sendmail("sender@bench.localhost", ["rcpt@bench.localhost"], message)
print("seconds=%.6f" % (time.perf_counter() - start))
EOF

# --- The machine ---
say "Korvex benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), mode: $([ "$QUICK" = 1 ] && echo quick || echo full)"
say "command: bench/run.sh$([ "$QUICK" = 1 ] && echo ' --quick')"
say "commit: $(git -C "$ROOT" rev-parse --short HEAD 2> /dev/null || echo unknown)"
say "nproc: $(nproc)"
lscpu | head -n 15 | tee -a "$OUT"
say "memory: $(free -m | awk '/^Mem:/ { print $2 " MiB" }')"
say "kernel: $(uname -r)"
say "tools: $(curl --version | head -n 1 | cut -d' ' -f1,2); $(msmtp --version | head -n 1); $(python3 --version); $(base64 --version | head -n 1)"
if [ "$SEAM" = 0 ]; then
  say "sink: $ADDRESS:25 (the control's own path, port 25)"
else
  say "sink: $ADDRESS:$PORT (the control through its test-only transport seam)"
fi
say "times: best of $REPEAT runs; memory: peak resident set size (/usr/bin/time -v)"
say ""

# --- Staging ---
say "== Staging: AddAttachment (type 0, one listening event sink) vs base64 -w 60 and base64.encodebytes"
row '%-10s %12s %10s %10s %12s %10s %10s %10s %10s\n' size korvex_s MiB/s peak_MiB base64_s peak_MiB python_s peak_MiB "b64/korvex"
declare -A STAGE_GOAL_SPEED=() STAGE_GOAL_MEM=()
for size in "${STAGE_SIZES[@]}"; do
  src=$WORK/src-${size}M.bin
  # Every tool's output is deleted outside the timing.
  AFTER_EACH='rm -f "$WORK"/_kv*' measure "$KB" stage "$src" --events --keep; kt=$T; km=$M
  AFTER_EACH='rm -f "$WORK/out.b64"' STDOUT_TO=$WORK/out.b64 measure base64 -w 60 "$src"; bt=$T; bm=$M
  AFTER_EACH='rm -f "$WORK/out.b64"' STDOUT_TO=$WORK/out.b64 measure python3 "$WORK/py_encode.py" "$src"
  pt=$T; pm=$M
  row '%-10s %12s %10s %10s %12s %10s %10s %10s %10s\n' "${size} MiB" "$kt" "$(rate $((size * MiB)) "$kt")" \
    "$(mib "$km")" "$bt" "$(mib "$bm")" "$pt" "$(mib "$pm")" "$(div "$bt" "$kt")"
  STAGE_GOAL_SPEED[$size]=$(goal "$bt > $kt")
  STAGE_GOAL_MEM[$size]=$(goal "$km < 16384")
done
for size in "${STAGE_SIZES[@]}"; do
  say "goal, $size MiB: faster than coreutils: ${STAGE_GOAL_SPEED[$size]}; peak memory under 16 MiB: ${STAGE_GOAL_MEM[$size]}"
done
say ""

# --- Sending a file ---
SRC=$WORK/src-${SEND_SIZE}M.bin
say "== Sending a ${SEND_SIZE} MiB file: AddAttachment + SendMail vs curl -F '=@FILE;encoder=base64' and smtplib + email"
row '%-34s %10s %10s %14s %12s\n' tool seconds peak_MiB content_bytes "tool/korvex"
before=$(sessions); measure "$KB" send "$SRC" "${KB_NET[@]}" --events; st=$T; sm=$M; sd=$(last_data "$before")
row '%-34s %10s %10s %14s %12s\n' "korvex_bench send" "$st" "$(mib "$sm")" "$sd" "1.00"
if [ "$SEAM" = 0 ] && [ -n "$CLI" ]; then
  before=$(sessions)
  measure "$CLI" send --server-ip "$ADDRESS" --from sender@bench.localhost --to rcpt@bench.localhost \
    --subject Benchmark --body "A message from the benchmark." --attach "$SRC"
  row '%-34s %10s %10s %14s %12s\n' "korvex send --attach (CLI)" "$T" "$(mib "$M")" "$(last_data "$before")" "$(div "$T" "$st")"
fi
before=$(sessions)
measure curl -sS "$SMTP_URL" --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost \
  -H "Subject: Benchmark" -F "=@$SRC;encoder=base64"; ct=$T; cm=$M
row '%-34s %10s %10s %14s %12s\n' "curl -F" "$ct" "$(mib "$cm")" "$(last_data "$before")" "$(div "$ct" "$st")"
before=$(sessions)
measure python3 "$WORK/py_send.py" "$ADDRESS" "$PORT" "$SRC"; pt=$T; pm=$M
row '%-34s %10s %10s %14s %12s\n' "python3 smtplib + email" "$pt" "$(mib "$pm")" "$(last_data "$before")" "$(div "$pt" "$st")"
say "goal: ahead of curl: $(goal "$ct > $st"); ahead of smtplib: $(goal "$pt > $st"); memory flat (under 16 MiB): $(goal "$sm < 16384")"
say ""

# --- Streaming alone ---
say "== Streaming alone: SendMail of a staged ${SEND_SIZE} MiB attachment vs a plain loop of 2048-byte sends and curl --upload-file"
"$KB" stage "$SRC" --keep > "$WORK/staged.out"
STAGED=$(field path "$(cat "$WORK/staged.out")")
BOUNDARY="bench-boundary"
{
  printf 'From: sender@bench.localhost (Bench)\r\nTo: rcpt@bench.localhost\r\nSubject: Benchmark\r\n'
  printf 'Date: Thu, 01 Jan 2026 00:00:00 UTC\r\nMIME-Version: 1.0\r\n'
  printf 'Content-Type: MULTIPART/MIXED; Boundary = "%s"\r\n\r\n' "$BOUNDARY"
  printf 'This message is in MIME format.\r\n\r\n--%s\r\n' "$BOUNDARY"
  printf 'Content-Type: TEXT/PLAIN; charset=US-ASCII\r\n\r\nA message from the benchmark.\r\n--%s\r\n' "$BOUNDARY"
  printf 'Content-Type: APPLICATION/OCTET-STREAM; charset=US-ASCII; name="src.bin"\r\n'
  printf 'Content-Transfer-Encoding: BASE64\r\n\r\n'
  cat "$STAGED"
  printf -- '--%s--\r\n' "$BOUNDARY"
} > "$WORK/prepared.eml"
rm -f "$STAGED"
PREPARED_BYTES=$(stat -c %s "$WORK/prepared.eml")
row '%-40s %10s %10s %12s\n' what seconds MiB/s "korvex/this"
kst=$(best_field seconds "$KB" stream "$SRC" "${KB_NET[@]}" --repeat "$REPEAT" --events)
rlt=$(best_field seconds "$RAW" "$WORK/prepared.eml" "${KB_NET[@]}" --block 2048)
big=$(best_field seconds "$RAW" "$WORK/prepared.eml" "${KB_NET[@]}" --block 1048576)
cut=""
for ((i = 0; i < REPEAT; i++)); do
  v=$(curl -sS "$SMTP_URL" --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost \
        --upload-file "$WORK/prepared.eml" -w '%{time_total}' -o /dev/null)
  if [ -z "$cut" ] || awk -v a="$v" -v b="$cut" 'BEGIN { exit !(a < b) }'; then cut=$v; fi
done
row '%-40s %10s %10s %12s\n' "korvex SendMail (staged, fDontRemove)" "$kst" "$(rate "$PREPARED_BYTES" "$kst")" "1.00"
row '%-40s %10s %10s %12s\n' "limit: plain loop of 2048-byte sends" "$rlt" "$(rate "$PREPARED_BYTES" "$rlt")" "$(div "$rlt" "$kst")"
row '%-40s %10s %10s %12s\n' "curl --upload-file (its time_total)" "$cut" "$(rate "$PREPARED_BYTES" "$cut")" "$(div "$cut" "$kst")"
row '%-40s %10s %10s %12s\n' "sink capacity: 1 MiB sends" "$big" "$(rate "$PREPARED_BYTES" "$big")" "$(div "$big" "$kst")"
say "message: $PREPARED_BYTES bytes; korvex/this is that row's time over korvex's (above 1: korvex is faster)"
say "goal: at least 0.8 of the 2048-byte limit: $(goal "$rlt / $kst >= 0.8") ($(div "$rlt" "$kst")); ratio to curl: $(div "$cut" "$kst")"
say ""

# Seconds per process over START_COUNT processes in a row, best of REPEAT.
per_process() {
  local t0 t1 i
  t0=$EPOCHREALTIME
  for ((i = 0; i < START_COUNT; i++)); do "$@" < "${STDIN_FROM:-/dev/null}" > /dev/null || return 1; done
  t1=$EPOCHREALTIME
  awk -v a="$t0" -v b="$t1" -v n="$START_COUNT" 'BEGIN { printf "%.6f", (b - a) / n }'
}
best_per_process() {
  local best="" i v
  for ((i = 0; i < REPEAT; i++)); do
    v=$(per_process "$@")
    if [ -z "$best" ] || awk -v a="$v" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$v; fi
  done
  printf '%s' "$best"
}

# --- Small messages ---
say "== Small messages: $SMALL_COUNT sends in a row"
row '%-58s %10s %10s %12s\n' tool seconds msgs/s "korvex/tool"
ks=$(best_field seconds "$KB" small "${KB_NET[@]}" --count "$SMALL_COUNT" --events)
# curl in one process: the same URL for every message lets it keep one
# session for all of them; a name of its own for every message (all led to
# the sink by --connect-to) makes it open one session per message, as the
# control and smtplib do.
: > "$WORK/curl-reuse.cfg"
: > "$WORK/curl-fresh.cfg"
for ((i = 0; i < SMALL_COUNT; i++)); do
  printf 'url = "%s"\nupload-file = "%s"\n' "$SMTP_URL" "$WORK/small.eml" >> "$WORK/curl-reuse.cfg"
  printf 'url = "smtp://m%d.bench.invalid:%s"\nupload-file = "%s"\n' "$i" "$PORT" "$WORK/small.eml" >> "$WORK/curl-fresh.cfg"
done
before=$(sessions)
measure curl -sS -K "$WORK/curl-reuse.cfg" --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost
cs_reuse=$T
reuse_sessions=$(( ($(sessions) - before) / REPEAT ))
before=$(sessions)
measure curl -sS -K "$WORK/curl-fresh.cfg" --connect-to "::$ADDRESS:$PORT" \
  --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost
cs_fresh=$T
sleep 0.2
fresh_sessions=$(( ($(sessions) - before) / REPEAT ))
cs_process=$(best_per_process curl -sS "$SMTP_URL" --mail-from sender@bench.localhost \
  --mail-rcpt rcpt@bench.localhost --upload-file "$WORK/small.eml")
ps=$(best_field seconds python3 "$WORK/py_small.py" "$ADDRESS" "$PORT" "$SMALL_COUNT" "$WORK/small.eml")
per_second() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.0f", n / s }'; }
kr=$(per_second "$SMALL_COUNT" "$ks")
cr_reuse=$(per_second "$SMALL_COUNT" "$cs_reuse")
cr_fresh=$(per_second "$SMALL_COUNT" "$cs_fresh")
cr_process=$(per_second 1 "$cs_process")
pr=$(per_second "$SMALL_COUNT" "$ps")
row '%-58s %10s %10s %12s\n' "korvex SendMail (one session per message)" "$ks" "$kr" "1.00"
row '%-58s %10s %10s %12s\n' "python3 smtplib (one session per message)" "$ps" "$pr" "$(div "$kr" "$pr")"
row '%-58s %10s %10s %12s\n' "curl, one process, one session per message ($fresh_sessions)" "$cs_fresh" "$cr_fresh" "$(div "$kr" "$cr_fresh")"
row '%-58s %10s %10s %12s\n' "curl, one process, one session for all ($reuse_sessions)" "$cs_reuse" "$cr_reuse" "$(div "$kr" "$cr_reuse")"
row '%-58s %10s %10s %12s\n' "curl, one process per message ($START_COUNT processes)" "-" "$cr_process" "$(div "$kr" "$cr_process")"
say "goal: ahead of smtplib: $(goal "$kr > $pr"); ahead of curl, one session per message: $(goal "$kr > $cr_fresh");"
say "      ahead of curl keeping one session for all: $(goal "$kr > $cr_reuse"); ahead of curl, a process per message: $(goal "$kr > $cr_process")"
say ""

# --- Process start ---
say "== Process start: $START_COUNT processes in a row, one small message each"
row '%-34s %14s %12s\n' tool ms/message "tool/korvex"
if [ "$SEAM" = 0 ] && [ -n "$CLI" ]; then
  label="korvex send"
  kp=$(best_per_process "$CLI" send --server-ip "$ADDRESS" --from sender@bench.localhost --to rcpt@bench.localhost \
    --subject Benchmark --body "A message from the benchmark.")
else
  label="korvex_bench once (seam)"
  kp=$(best_per_process "$KB" once "${KB_NET[@]}")
fi
cp_=$cs_process  # measured with the small messages above
mp=$(STDIN_FROM=$WORK/small.eml best_per_process msmtp -C /dev/null --host="$ADDRESS" --port="$PORT" \
  --from=sender@bench.localhost -- rcpt@bench.localhost)
ms() { awk -v s="$1" 'BEGIN { printf "%.2f", s * 1000 }'; }
row '%-34s %14s %12s\n' "$label" "$(ms "$kp")" "1.00"
row '%-34s %14s %12s\n' "curl" "$(ms "$cp_")" "$(div "$cp_" "$kp")"
row '%-34s %14s %12s\n' "msmtp" "$(ms "$mp")" "$(div "$mp" "$kp")"
say "goal: not slower than curl: $(goal "$cp_ >= $kp")"
say ""

# --- Growth ---
say "== Growth: staging and sending (AddAttachment + SendMail) by size"
row '%-10s %12s %10s %10s %14s %10s %10s\n' size stage_s ms/MiB peak_MiB stage+send_s ms/MiB peak_MiB
: > "$WORK/growth.tsv"
for size in "${GROWTH_SIZES[@]}"; do
  src=$WORK/src-${size}M.bin
  AFTER_EACH='rm -f "$WORK"/_kv*' measure "$KB" stage "$src" --events --keep; gst=$T; gsm=$M
  measure "$KB" send "$src" "${KB_NET[@]}" --events; gdt=$T; gdm=$M
  row '%-10s %12s %10s %10s %14s %10s %10s\n' "${size} MiB" "$gst" "$(ms_per_mib "$gst" "$size")" "$(mib "$gsm")" \
    "$gdt" "$(ms_per_mib "$gdt" "$size")" "$(mib "$gdm")"
  printf '%s\t%s\t%s\t%s\t%s\n' "$size" "$gst" "$gsm" "$gdt" "$gdm" >> "$WORK/growth.tsv"
done
say "(ms/MiB that levels off is linear time, the small sizes carrying the process start; peak_MiB that stays level is flat memory)"

PNG=${OUT%.*}.png
if python3 -c "import matplotlib" 2> /dev/null; then
  python3 - "$WORK/growth.tsv" "$PNG" << 'EOF'
import sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
rows = [line.split("\t") for line in open(sys.argv[1]) if line.strip()]
size = [float(r[0]) for r in rows]
fig, (times, memory) = plt.subplots(1, 2, figsize=(10, 4))
times.loglog(size, [float(r[1]) for r in rows], "o-", label="staging")
times.loglog(size, [float(r[3]) for r in rows], "s-", label="staging + sending")
times.set_xlabel("file size (MiB)"); times.set_ylabel("seconds"); times.legend(); times.grid(True, which="both")
memory.semilogx(size, [float(r[2]) / 1024 for r in rows], "o-", label="staging")
memory.semilogx(size, [float(r[4]) / 1024 for r in rows], "s-", label="staging + sending")
memory.set_xlabel("file size (MiB)"); memory.set_ylabel("peak resident MiB"); memory.set_ylim(bottom=0)
memory.legend(); memory.grid(True, which="both")
fig.suptitle("Korvex: time grows linearly, memory stays flat")
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=100)
EOF
  say "plot: $PNG"
else
  say "plot: skipped (matplotlib is not installed)"
fi
say ""
say "results: $OUT"
