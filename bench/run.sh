#!/usr/bin/env bash
# Measures Korvex side by side with the tools a user would pick instead, in one
# run on one machine, and prints every figure with its ratio:
#
#   encoding       every base64 encoder of this processor, in memory (the limit)
#   staging        AddAttachment vs the I/O floor (the same reads and writes,
#                  copied), the portable encoder, `base64 -w 60` and Python's
#                  base64.encodebytes
#   sending        AddAttachment + SendMail of a file vs POCO (MailMessage with a
#                  FilePartSource), curl -F (curl builds the MIME message) and
#                  Python's smtplib with the email package
#   streaming      SendMail of a staged attachment vs loops of 2048-byte sends
#                  (holding partial segments, and plain), loops of 64 KiB sends
#                  (the writes Korvex makes) and curl --upload-file of the
#                  prepared message
#   small          1000 small messages in a row vs a raw client that sends the
#                  same dialogue and nothing else, POCO, smtplib and curl
#   process start  `korvex send` vs POCO, curl and msmtp, one process per message
#   growth         staging and sending time and memory for 1, 16 and 256 MiB
#
#   bench/run.sh [--quick] [--out FILE] [--build DIR] [--dir DIR] [--cores LIST]
#
# --quick uses small sizes and counts and ends in well under two minutes.
# Installs what it compares against when missing (curl, msmtp, python3, time,
# libpoco-dev), builds the benchmark programs (RelWithDebInfo, in build-bench by
# default), and writes the results to FILE (default: <build>/bench-results.txt),
# with a PNG plot beside it when matplotlib is installed.
#
# Every server is a loopback SMTP sink that only counts bytes (bench/smtp_sink),
# started and stopped here; it also stops by itself when idle. As root the sink
# listens on 127.0.0.25, port 25, where the control and `korvex send` reach it
# as a user's relay. Without root, or when that port is taken, it listens on a
# free port of 127.0.0.1, the control is driven through its test-only transport
# seam (SetTransportForTesting with that port), and the `korvex send` rows are
# replaced by the timing host's one-message command.
#
# Every program, the sink included, runs on the cores of --cores (default 0,1:
# two cores, as on the CI machines) when the machine has more than two.
# The tools of one table run in interleaved rounds (one run of each tool per
# round, REPEAT rounds), and each time is the minimum over the rounds, so that
# a load that comes and goes on a shared machine weighs on every tool alike.
# A run that takes longer than 8 s is not repeated. Peak memory is the largest
# maximum resident set size that /usr/bin/time reports.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
QUICK=0
BUILD=$ROOT/build-bench
OUT=""
BASE_DIR=${TMPDIR:-/tmp}
CORES=0,1
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1 ;;
    --out) OUT=$2; shift ;;
    --build) BUILD=$2; shift ;;
    --dir) BASE_DIR=$2; shift ;;
    --cores) CORES=$2; shift ;;
    -h|--help) sed -n '2,43p' "$0"; exit 0 ;;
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
  REPEAT=3
else
  STAGE_SIZES=(16 256 1024)
  SEND_SIZE=256
  GROWTH_SIZES=(1 16 256)
  SMALL_COUNT=1000
  START_COUNT=200
  REPEAT=7
fi

# --- What the comparison needs ---
need=()
for package in curl msmtp python3 time cmake g++ libbenchmark-dev libpoco-dev; do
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
targets=(smtp_sink raw_send raw_dialogue io_floor encoder_speed korvex_bench)
[ -d "$ROOT/apps/korvex" ] && targets+=(korvex)
cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}" > /dev/null
cmake --build "$BUILD" -j "$(nproc)" --target poco_peer > /dev/null 2>&1 || true
SINK=$BUILD/bench/smtp_sink
RAW=$BUILD/bench/raw_send
DIALOGUE=$BUILD/bench/raw_dialogue
FLOOR=$BUILD/bench/io_floor
ENCODERS=$BUILD/bench/encoder_speed
KB=$BUILD/bench/korvex_bench
POCO=$BUILD/bench/poco_peer
[ -x "$POCO" ] || POCO=""
CLI=$BUILD/apps/korvex/korvex
[ -x "$CLI" ] || CLI=""
# Python's own binary, not a wrapper that a PATH may put first.
PY=$(readlink -f /usr/bin/python3)
PIN=()
if [ "$(nproc)" -gt 2 ] && command -v taskset > /dev/null; then PIN=(taskset -c "$CORES"); fi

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
  "${PIN[@]}" "$SINK" --address "$1" --port "$2" --idle-exit 900 --max-seconds 3600 --report "$REPORT" \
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
# rounds NAME COMMAND [NAME COMMAND ...]: REPEAT rounds, each running every
# COMMAND once in the order given (a command whose first run took over 8 s
# runs only once). Sets T[NAME] (the smallest time), M[NAME] (the largest peak
# KiB) and LAST[NAME] (the last run's standard output, 4 KiB at most). The
# time is the wall time of the process, or with FIELD=key the smallest value
# of key=... in its output. COMMAND is a shell text, run pinned; BEFORE_EACH
# and AFTER_EACH run before and after every run, outside the timing (each run then writes a new output
# file: emptying the last one would cost the next run its time).
declare -A T=() M=() LAST=() SLOW=()
FIELD=""
BEFORE_EACH=""
AFTER_EACH=""
rounds() {
  local names=() commands=() round i name t0 t1 t m
  while [ $# -gt 0 ]; do names+=("$1"); commands+=("$2"); shift 2; done
  for name in "${names[@]}"; do T[$name]=""; M[$name]=0; LAST[$name]=""; SLOW[$name]=""; done
  for ((round = 0; round < REPEAT; round++)); do
    for i in "${!names[@]}"; do
      name=${names[$i]}
      [ -n "${SLOW[$name]}" ] && continue
      [ -z "$BEFORE_EACH" ] || eval "$BEFORE_EACH"
      t0=$EPOCHREALTIME
      if ! eval "${PIN[*]} /usr/bin/time -f %M -o \"\$WORK/time.out\" ${commands[$i]}" < /dev/null \
          > "$WORK/cmd.out" 2> "$WORK/cmd.err"; then
        echo "run.sh: failed: ${commands[$i]}" >&2
        sed -n '1,5p' "$WORK/cmd.err" >&2
        exit 1
      fi
      t1=$EPOCHREALTIME
      if [ -n "$FIELD" ]; then
        t=$(field "$FIELD" "$(cat "$WORK/cmd.out")")
      else
        t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
      fi
      m=$(tail -n 1 "$WORK/time.out")
      if [ -z "${T[$name]}" ] || awk -v a="$t" -v b="${T[$name]}" 'BEGIN { exit !(a < b) }'; then T[$name]=$t; fi
      [ "$m" -gt "${M[$name]}" ] && M[$name]=$m
      LAST[$name]=$(head -c 4096 "$WORK/cmd.out" 2> /dev/null || true)
      [ -z "$AFTER_EACH" ] || eval "$AFTER_EACH"
      awk -v a="$t1" -v b="$t0" 'BEGIN { exit !(a - b > 8) }' && SLOW[$name]=1
    done
  done
  return 0
}
# The value of key=value in a line of key=value figures.
field() { printf '%s\n' "$2" | tr ' ' '\n' | sed -n "s/^$1=//p" | head -n 1; }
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
say "nproc: $(nproc); pinned: ${PIN[*]:-no}; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
lscpu | head -n 15 | tee -a "$OUT"
say "memory: $(free -m | awk '/^Mem:/ { print $2 " MiB" }')"
say "kernel: $(uname -r); temporary directory on $(df -T "$WORK" | awk 'NR == 2 { print $2 }')"
say "tools: $(curl --version | head -n 1 | cut -d' ' -f1,2); $(msmtp --version | head -n 1); $("$PY" --version) ($PY); $(base64 --version | head -n 1); POCO $(dpkg-query -W -f='${Version}' libpoco-dev 2> /dev/null || echo 'not installed')"
say "korvex encoder: $("$ENCODERS" --mib 1 | tail -n 1 | sed -n 's/^name=\([a-z0-9]*\).*/\1/p') (the last of those listed below)"
if [ "$SEAM" = 0 ]; then
  say "sink: $ADDRESS:25 (the control's own path, port 25)"
else
  say "sink: $ADDRESS:$PORT (the control through its test-only transport seam)"
fi
say "times: minimum over $REPEAT interleaved rounds; memory: peak resident set size (/usr/bin/time)"
say ""

# --- Encoding ---
say "== Encoding in memory: every base64 encoder of this processor, one block of 2048 groups over and over"
row '%-10s %10s\n' encoder "GB/s"
"${PIN[@]}" "$ENCODERS" --mib "$([ "$QUICK" = 1 ] && echo 256 || echo 1024)" > "$WORK/encoders.out"
while read -r line; do
  row '%-10s %10s\n' "$(field name "$line")" "$(field gb_per_s "$line")"
done < "$WORK/encoders.out"
say "(source bytes per second; the staging uses the last one)"
say ""

# --- Staging ---
say "== Staging: AddAttachment (type 0, one listening event sink) vs the I/O floor, the portable encoder,"
say "   base64 -w 60 and base64.encodebytes"
row '%-9s %9s %7s %8s %9s %8s %9s %8s %9s %9s %9s %10s %7s\n' size korvex_s MiB/s peak_MiB floor_s "k/floor" \
  bare_s "k/bare" scalar_s base64_s python_s py_peak_MiB "b64/k"
declare -A STAGE_FLOOR=() STAGE_MEM=() STAGE_B64=()
for size in "${STAGE_SIZES[@]}"; do
  src=$WORK/src-${size}M.bin
  # Every tool's output is deleted outside the timing.
  AFTER_EACH='rm -f "$WORK"/_kv* "$WORK/out.b64"' rounds \
    korvex "\"$KB\" stage \"$src\" --events --keep" \
    floor "\"$FLOOR\" \"$src\" \"$WORK\"" \
    bare "\"$FLOOR\" \"$src\" \"$WORK\" --no-copy" \
    scalar "env KORVEX_BASE64=scalar \"$KB\" stage \"$src\" --events --keep" \
    base64 "base64 -w 60 \"$src\" > \"$WORK/out.b64\"" \
    python "\"$PY\" \"$WORK/py_encode.py\" \"$src\" > \"$WORK/out.b64\""
  kt=${T[korvex]}
  row '%-9s %9s %7s %8s %9s %8s %9s %8s %9s %9s %9s %10s %7s\n' "${size} MiB" "$kt" "$(rate $((size * MiB)) "$kt")" \
    "$(mib "${M[korvex]}")" "${T[floor]}" "$(div "$kt" "${T[floor]}")" "${T[bare]}" "$(div "$kt" "${T[bare]}")" \
    "${T[scalar]}" "${T[base64]}" \
    "${T[python]}" "$(mib "${M[python]}")" "$(div "${T[base64]}" "$kt")"
  STAGE_FLOOR[$size]=$(div "$kt" "${T[floor]}")
  STAGE_MEM[$size]=$(goal "${M[korvex]} < 16384")
  STAGE_B64[$size]=$(goal "${T[base64]} > $kt")
done
for size in "${STAGE_SIZES[@]}"; do
  say "goal, $size MiB: at most 1.15 times the I/O floor: $(goal "${STAGE_FLOOR[$size]} <= 1.15") (${STAGE_FLOOR[$size]}); peak memory under 16 MiB: ${STAGE_MEM[$size]}; faster than coreutils: ${STAGE_B64[$size]}"
done
say "(floor: the same reads of 2048 groups and the same writes, copied instead of encoded, no events;"
say " bare: the same reads and writes without even the copy; scalar: the control with the portable encoder)"
say ""

# --- Sending a file ---
SRC=$WORK/src-${SEND_SIZE}M.bin
say "== Sending a ${SEND_SIZE} MiB file: AddAttachment + SendMail vs POCO, curl -F '=@FILE;encoder=base64' and smtplib + email"
row '%-40s %10s %10s %14s %12s\n' tool seconds peak_MiB content_bytes "tool/korvex"
send_tools=(korvex "\"$KB\" send \"$SRC\" ${KB_NET[*]} --events")
if [ "$SEAM" = 0 ] && [ -n "$CLI" ]; then
  send_tools+=(cli "\"$CLI\" send --server-ip $ADDRESS --from sender@bench.localhost --to rcpt@bench.localhost --subject Benchmark --body 'A message from the benchmark.' --attach \"$SRC\"")
fi
[ -n "$POCO" ] && send_tools+=(poco "\"$POCO\" send \"$SRC\" ${KB_NET[*]}")
send_tools+=(curl "curl -sS $SMTP_URL --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost -H 'Subject: Benchmark' -F '=@$SRC;encoder=base64'")
send_tools+=(python "\"$PY\" \"$WORK/py_send.py\" $ADDRESS $PORT \"$SRC\"")
# The content bytes each tool made, from the sink's report of its last run.
declare -A SEND_BYTES=()
BEFORE_EACH='before=$(sessions)' AFTER_EACH='SEND_BYTES[$name]=$(last_data "$before")' rounds "${send_tools[@]}"
st=${T[korvex]}
label_of() {
  case "$1" in
    korvex) echo "korvex_bench (AddAttachment + SendMail)" ;;
    cli) echo "korvex send --attach (the CLI)" ;;
    poco) echo "POCO MailMessage + FilePartSource" ;;
    curl) echo "curl -F '=@FILE;encoder=base64'" ;;
    python) echo "python3 smtplib + email" ;;
  esac
}
for ((i = 0; i < ${#send_tools[@]}; i += 2)); do
  name=${send_tools[$i]}
  row '%-40s %10s %10s %14s %12s\n' "$(label_of "$name")" "${T[$name]}" "$(mib "${M[$name]}")" "${SEND_BYTES[$name]}" "$(div "${T[$name]}" "$st")"
done
say "goal: ahead of POCO: $(goal "${T[poco]:-0} > $st"); ahead of curl: $(goal "${T[curl]} > $st"); ahead of smtplib: $(goal "${T[python]} > $st"); memory flat (under 16 MiB): $(goal "${M[korvex]} < 16384")"
say ""

# --- Streaming alone ---
say "== Streaming alone: SendMail of a staged ${SEND_SIZE} MiB attachment vs loops of sends and curl --upload-file"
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
FIELD=seconds rounds \
  korvex "\"$KB\" stream \"$SRC\" ${KB_NET[*]} --repeat 1 --events" \
  held "\"$RAW\" \"$WORK/prepared.eml\" ${KB_NET[*]} --block 2048" \
  plain "\"$RAW\" \"$WORK/prepared.eml\" ${KB_NET[*]} --block 2048 --plain" \
  held64 "\"$RAW\" \"$WORK/prepared.eml\" ${KB_NET[*]} --block 65536" \
  plain64 "\"$RAW\" \"$WORK/prepared.eml\" ${KB_NET[*]} --block 65536 --plain" \
  sink "\"$RAW\" \"$WORK/prepared.eml\" ${KB_NET[*]} --block 1048576" \
  curl "curl -sS $SMTP_URL --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost --upload-file \"$WORK/prepared.eml\" -w 'seconds=%{time_total}' -o /dev/null"
kst=${T[korvex]}
row '%-58s %10s %10s %12s\n' what seconds MiB/s "this/korvex"
stream_row() { row '%-58s %10s %10s %12s\n' "$1" "${T[$2]}" "$(rate "$PREPARED_BYTES" "${T[$2]}")" "$(div "${T[$2]}" "$kst")"; }
stream_row "korvex SendMail (staged, fDontRemove)" korvex
stream_row "loop of 2048-byte sends holding partial segments" held
stream_row "plain loop of 2048-byte sends" plain
stream_row "loop of 64 KiB sends holding segments, Korvex's writes" held64
stream_row "plain loop of 64 KiB sends" plain64
stream_row "loop of 1 MiB sends holding segments (the sink's capacity)" sink
stream_row "curl --upload-file (its time_total)" curl
say "message: $PREPARED_BYTES bytes; this/korvex is that row's time over korvex's (above 1: korvex is faster)"
say "goal: at least 0.8 of the 2048-byte loop that holds segments: $(goal "${T[held]} / $kst >= 0.8") ($(div "${T[held]}" "$kst")); ratio to curl: $(div "${T[curl]}" "$kst")"
say ""

# --- Small messages ---
say "== Small messages: $SMALL_COUNT sends in a row"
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
small_tools=(korvex "\"$KB\" small ${KB_NET[*]} --count $SMALL_COUNT --events"
             raw "\"$DIALOGUE\" ${KB_NET[*]} --count $SMALL_COUNT"
             lines "\"$DIALOGUE\" ${KB_NET[*]} --count $SMALL_COUNT --lines")
[ -n "$POCO" ] && small_tools+=(poco "\"$POCO\" small ${KB_NET[*]} --count $SMALL_COUNT")
small_tools+=(python "\"$PY\" \"$WORK/py_small.py\" $ADDRESS $PORT $SMALL_COUNT \"$WORK/small.eml\"")
FIELD=seconds rounds "${small_tools[@]}"
rounds \
  curl_fresh "curl -sS -K \"$WORK/curl-fresh.cfg\" --connect-to ::$ADDRESS:$PORT --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost" \
  curl_reuse "curl -sS -K \"$WORK/curl-reuse.cfg\" --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost"
ks=${T[korvex]}
row '%-58s %10s %10s %12s\n' tool seconds msgs/s "tool/korvex"
per_second() { awk -v n="$1" -v s="$2" 'BEGIN { if (s == "" || s == 0) print "n/a"; else printf "%.0f", n / s }'; }
small_row() { row '%-58s %10s %10s %12s\n' "$1" "${T[$2]}" "$(per_second "$SMALL_COUNT" "${T[$2]}")" "$(div "${T[$2]}" "$ks")"; }
small_row "korvex SendMail (one session per message)" korvex
small_row "raw client: the same dialogue, nothing else" raw
small_row "raw client, a send per line held with TCP_CORK" lines
[ -n "$POCO" ] && small_row "POCO SMTPClientSession (one session per message)" poco
small_row "python3 smtplib (one session per message)" python
small_row "curl, one process, one session per message" curl_fresh
small_row "curl, one process, one session for all" curl_reuse
say "(tool/korvex above 1: korvex is faster; korvex/POCO = $(div "$ks" "${T[poco]:-}") against the goal of 0.90;"
say " korvex/raw = $(div "$ks" "${T[raw]}") against the goal of 1.05)"
say "goal: at most 0.90 times POCO: $(goal "$(div "$ks" "${T[poco]:-0}") <= 0.90"); at most 1.05 times the raw client: $(goal "$(div "$ks" "${T[raw]}") <= 1.05");"
say "      ahead of smtplib: $(goal "${T[python]} > $ks"); ahead of curl, one session per message: $(goal "${T[curl_fresh]} > $ks")"
say ""

# --- Process start ---
say "== Process start: $START_COUNT processes in a row, one small message each"
# One text that runs START_COUNT processes of COMMAND in a row.
loop_of() { printf 'bash -c %q' "for ((n = 0; n < $START_COUNT; n++)); do $1 > /dev/null < ${2:-/dev/null} || exit 1; done"; }
if [ "$SEAM" = 0 ] && [ -n "$CLI" ]; then
  label="korvex send"
  korvex_once="\"$CLI\" send --server-ip $ADDRESS --from sender@bench.localhost --to rcpt@bench.localhost --subject Benchmark --body 'A message from the benchmark.'"
else
  label="korvex_bench once (seam)"
  korvex_once="\"$KB\" once ${KB_NET[*]}"
fi
start_tools=(korvex "$(loop_of "$korvex_once")")
[ -n "$POCO" ] && start_tools+=(poco "$(loop_of "\"$POCO\" once ${KB_NET[*]}")")
start_tools+=(curl "$(loop_of "curl -sS $SMTP_URL --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost --upload-file \"$WORK/small.eml\"")")
start_tools+=(msmtp "$(loop_of "msmtp -C /dev/null --host=$ADDRESS --port=$PORT --from=sender@bench.localhost -- rcpt@bench.localhost" "$WORK/small.eml")")
rounds "${start_tools[@]}"
ms_each() { awk -v s="$1" -v n="$START_COUNT" 'BEGIN { printf "%.2f", s * 1000 / n }'; }
row '%-34s %14s %12s\n' tool ms/message "tool/korvex"
kp=${T[korvex]}
row '%-34s %14s %12s\n' "$label" "$(ms_each "$kp")" "1.00"
[ -n "$POCO" ] && row '%-34s %14s %12s\n' "POCO (poco_peer once)" "$(ms_each "${T[poco]}")" "$(div "${T[poco]}" "$kp")"
row '%-34s %14s %12s\n' "curl" "$(ms_each "${T[curl]}")" "$(div "${T[curl]}" "$kp")"
row '%-34s %14s %12s\n' "msmtp" "$(ms_each "${T[msmtp]}")" "$(div "${T[msmtp]}" "$kp")"
say "goal: not slower than curl: $(goal "${T[curl]} >= $kp"); not slower than POCO: $(goal "${T[poco]:-0} >= $kp")"
say ""

# --- Growth ---
say "== Growth: staging and sending (AddAttachment + SendMail) by size"
row '%-10s %12s %10s %10s %14s %10s %10s\n' size stage_s ms/MiB peak_MiB stage+send_s ms/MiB peak_MiB
: > "$WORK/growth.tsv"
for size in "${GROWTH_SIZES[@]}"; do
  src=$WORK/src-${size}M.bin
  AFTER_EACH='rm -f "$WORK"/_kv*' rounds \
    stage "\"$KB\" stage \"$src\" --events --keep" \
    send "\"$KB\" send \"$src\" ${KB_NET[*]} --events"
  gst=${T[stage]}; gsm=${M[stage]}; gdt=${T[send]}; gdm=${M[send]}
  row '%-10s %12s %10s %10s %14s %10s %10s\n' "${size} MiB" "$gst" "$(ms_per_mib "$gst" "$size")" "$(mib "$gsm")" \
    "$gdt" "$(ms_per_mib "$gdt" "$size")" "$(mib "$gdm")"
  printf '%s\t%s\t%s\t%s\t%s\n' "$size" "$gst" "$gsm" "$gdt" "$gdm" >> "$WORK/growth.tsv"
done
say "(ms/MiB that levels off is linear time, the small sizes carrying the process start; peak_MiB that stays level is flat memory)"

PNG=${OUT%.*}.png
if "$PY" -c "import matplotlib" 2> /dev/null; then
  "$PY" - "$WORK/growth.tsv" "$PNG" << 'EOF'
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
