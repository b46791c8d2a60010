#!/usr/bin/env bash
# Bulk sends side by side in one run: many small messages over one kept
# session, with and without pipelining, against the raw clients that do the
# same dialogue and nothing else and against curl keeping one session; the
# same over STARTTLS with AUTH once; the same through a proxy that adds 20 ms
# of round trip; and one 256 MiB attachment over a kept session against
# today's SendMail.
#
#   bench/bulk.sh [--count N] [--rounds N] [--size MIB] [--build DIR] [--cores A,B]
#
# Every server is a loopback sink started and stopped here: bench/smtp_sink
# (listing PIPELINING and CHUNKING, or neither with --lock-step),
# bench/tls_sink (STARTTLS, AUTH, then PIPELINING and CHUNKING) and
# bench/delay_proxy.py in front of the first. Clients run on core A, sinks
# and the proxy on core B (default 0,1). The tools of a table run in
# interleaved rounds, one run of each per round (default 5 rounds), and each
# figure is the best round, so that a load that comes and goes on a shared
# machine weighs on every tool alike. "rate x" is the tool's messages per
# second over the other's: above 1, the first is faster.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build-bench
COUNT=1000
ROUNDS=5
SIZE=256
CORES=0,1
while [ $# -gt 0 ]; do
  case "$1" in
    --count) COUNT=$2; shift ;;
    --rounds) ROUNDS=$2; shift ;;
    --size) SIZE=$2; shift ;;
    --build) BUILD=$2; shift ;;
    --cores) CORES=$2; shift ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "bulk.sh: unknown option $1" >&2; exit 64 ;;
  esac
  shift
done
command -v curl > /dev/null || { echo "bulk.sh: needs curl" >&2; exit 1; }
if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" > /dev/null
else
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_TESTS=OFF > /dev/null
fi
cmake --build "$BUILD" -j "${KORVEX_JOBS:-6}" --target korvex_bench raw_dialogue raw_tls_dialogue smtp_sink tls_sink \
  > /dev/null
B=$BUILD/bench
CLIENT_CORE=${CORES%%,*}
SINK_CORE=${CORES##*,}
CLIENT=()
SERVER=()
if [ "$(nproc)" -gt 2 ] && command -v taskset > /dev/null; then
  CLIENT=(taskset -c "$CLIENT_CORE")
  SERVER=(taskset -c "$SINK_CORE")
fi

WORK=$(mktemp -d /tmp/korvex-bulk-bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2> /dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2> /dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
export TMPDIR=$WORK

sh "$ROOT/tests/support/make_certificates.sh" "$WORK/certs" > /dev/null 2>&1
start_server() {  # NAME COMMAND...: starts it, waits for its port in $WORK/NAME.port
  local name=$1
  shift
  "${SERVER[@]}" "$@" --ready "$WORK/$name.port" > /dev/null 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do [ -s "$WORK/$name.port" ] && break; sleep 0.05; done
  [ -s "$WORK/$name.port" ] || { echo "bulk.sh: $name did not start" >&2; exit 1; }
}
start_server sink "$B/smtp_sink" --address 127.0.0.1 --port 0 --idle-exit 600
start_server lockstep "$B/smtp_sink" --address 127.0.0.1 --port 0 --idle-exit 600 --lock-step
start_server tls "$B/tls_sink" --port 0 --cert "$WORK/certs/good.pem" --key "$WORK/certs/good.key" --idle-exit 600
SINK=$(cat "$WORK/sink.port")
start_server proxy /usr/bin/python3 "$ROOT/bench/delay_proxy.py" --to "$SINK" --delay-ms 10 --idle-exit 600
LOCKSTEP=$(cat "$WORK/lockstep.port")
TLS=$(cat "$WORK/tls.port")
PROXY=$(cat "$WORK/proxy.port")

# The message curl sends: the control's small message, near enough.
printf 'From: sender@bench.localhost (Bench)\r\nTo: rcpt@bench.localhost\r\nSubject: Benchmark\r\nDate: Thu, 01 Jan 2026 00:00:00 UTC\r\nMIME-Version: 1.0\r\n\r\nA message from the benchmark.\r\n' \
  > "$WORK/small.eml"
curl_config() {  # FILE URL COUNT: one transfer a message, all to one URL, which curl keeps one session for
  : > "$1"
  for ((i = 0; i < $3; i++)); do printf 'url = "%s"\nupload-file = "%s"\n' "$2" "$WORK/small.eml" >> "$1"; done
}

declare -A BEST
field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
# rounds NAME COMMAND [NAME COMMAND ...]: REPEAT interleaved rounds; BEST[NAME]
# is the smallest "seconds=" (or wall time for commands that print none).
rounds() {
  local -a names=() commands=()
  while [ $# -gt 0 ]; do names+=("$1"); commands+=("$2"); shift 2; done
  for name in "${names[@]}"; do BEST[$name]=""; done
  for ((r = 0; r < ROUNDS; r++)); do
    for i in "${!names[@]}"; do
      local start end out seconds
      start=$(date +%s.%N)
      out=$(eval "${CLIENT[*]} ${commands[$i]}")
      end=$(date +%s.%N)
      seconds=$(printf '%s\n' "$out" | field seconds | head -1)
      [ -n "$seconds" ] || seconds=$(echo "$end - $start" | bc -l)
      local best=${BEST[${names[$i]}]}
      if [ -z "$best" ] || [ "$(echo "$seconds < $best" | bc -l)" = 1 ]; then BEST[${names[$i]}]=$seconds; fi
    done
  done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }  # rate of A over rate of B: time B / time A
meets() { awk -v r="$1" -v g="$2" 'BEGIN { print (r >= g ? "met" : "MISSED") }'; }
line() { printf '  %-52s %9.3f s %8.0f msg/s\n' "$1" "$2" "$(echo "$3 / $2" | bc -l)"; }

echo "Bulk sends: $COUNT small messages, best of $ROUNDS interleaved rounds; clients on core $CLIENT_CORE, sinks on core $SINK_CORE"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
echo

KB_SMALL="$B/korvex_bench small --ip 127.0.0.1 --count $COUNT --events --keep-connection"
curl_config "$WORK/curl-plain.cfg" "smtp://127.0.0.1:$SINK" "$COUNT"
rounds \
  korvex_pipelined "$KB_SMALL --pipelining --port $SINK" \
  raw_pipelined "$B/raw_dialogue --ip 127.0.0.1 --port $SINK --count $COUNT --pipeline" \
  curl_kept "curl -sS -K $WORK/curl-plain.cfg --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost" \
  korvex_lockstep "$KB_SMALL --pipelining --port $LOCKSTEP" \
  raw_lockstep "$B/raw_dialogue --ip 127.0.0.1 --port $LOCKSTEP --count $COUNT --keep"
echo "== Plain session, one kept for all"
line "control, kept and pipelined (BDAT)" "${BEST[korvex_pipelined]}" "$COUNT"
line "raw client, kept and pipelined (BDAT)" "${BEST[raw_pipelined]}" "$COUNT"
line "curl, one session (lock-step DATA)" "${BEST[curl_kept]}" "$COUNT"
line "control, kept, relay without the extensions" "${BEST[korvex_lockstep]}" "$COUNT"
line "raw client, kept, lock-step" "${BEST[raw_lockstep]}" "$COUNT"
r=$(ratio "${BEST[korvex_pipelined]}" "${BEST[raw_pipelined]}")
echo "  control pipelined / raw pipelined: rate x $r (goal 0.60: $(meets "$r" 0.60))"
r=$(ratio "${BEST[korvex_pipelined]}" "${BEST[curl_kept]}")
echo "  control pipelined / curl one session: rate x $r (goal 3: $(meets "$r" 3))"
r=$(ratio "${BEST[korvex_lockstep]}" "${BEST[raw_lockstep]}")
echo "  control lock-step fallback / raw kept lock-step: rate x $r (goal 0.85: $(meets "$r" 0.85))"
echo

curl_config "$WORK/curl-tls.cfg" "smtp://localhost:$TLS" "$COUNT"
rounds \
  korvex_tls "$KB_SMALL --pipelining --port $TLS --security 1 --ca-file $WORK/certs/ca.pem --user bench --password bench" \
  raw_tls "$B/raw_tls_dialogue --ip 127.0.0.1 --port $TLS --count $COUNT --ca-file $WORK/certs/ca.pem --pipeline" \
  curl_tls "curl -sS -K $WORK/curl-tls.cfg --ssl-reqd --cacert $WORK/certs/ca.pem --user bench:bench --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost"
echo "== STARTTLS with AUTH once, one session kept for all"
line "control, kept and pipelined (BDAT)" "${BEST[korvex_tls]}" "$COUNT"
line "raw TLS client, kept and pipelined (BDAT)" "${BEST[raw_tls]}" "$COUNT"
line "curl, one TLS session (lock-step DATA)" "${BEST[curl_tls]}" "$COUNT"
r=$(ratio "${BEST[korvex_tls]}" "${BEST[raw_tls]}")
echo "  control / raw TLS pipelined: rate x $r (goal 0.60: $(meets "$r" 0.60))"
r=$(ratio "${BEST[korvex_tls]}" "${BEST[curl_tls]}")
echo "  control / curl's one TLS session: rate x $r (goal 1.4: $(meets "$r" 1.4))"
echo

DELAYED=$((COUNT / 10 > 20 ? COUNT / 10 : 20))
rounds \
  korvex_far "$B/korvex_bench small --ip 127.0.0.1 --count $DELAYED --events --keep-connection --pipelining --port $PROXY" \
  raw_far "$B/raw_dialogue --ip 127.0.0.1 --port $PROXY --count $DELAYED --pipeline" \
  korvex_far_each "$B/korvex_bench small --ip 127.0.0.1 --count 20 --events --port $PROXY"
echo "== Through a proxy that adds 20 ms of round trip ($DELAYED messages)"
printf '  %-52s %9.1f ms a message\n' "control, kept and pipelined (BDAT)" "$(echo "${BEST[korvex_far]} * 1000 / $DELAYED" | bc -l)"
printf '  %-52s %9.1f ms a message\n' "raw client, kept and pipelined (BDAT)" "$(echo "${BEST[raw_far]} * 1000 / $DELAYED" | bc -l)"
printf '  %-52s %9.1f ms a message\n' "control, one session a message (the default)" "$(echo "${BEST[korvex_far_each]} * 1000 / 20" | bc -l)"
r=$(ratio "${BEST[korvex_far]}" "${BEST[raw_far]}")
echo "  control / raw pipelined: rate x $r (goal 0.90: $(meets "$r" 0.90))"
echo

head -c $((SIZE * 1024 * 1024)) /dev/urandom > "$WORK/attachment.bin"
KB_STREAM="$B/korvex_bench stream $WORK/attachment.bin --ip 127.0.0.1 --port $SINK --repeat 3"
rounds \
  stream_today "$KB_STREAM" \
  stream_kept "$KB_STREAM --keep-connection" \
  stream_kept_bdat "$KB_STREAM --keep-connection --pipelining"
echo "== A $SIZE MiB attachment, staged once, SendMail best of 3 a round"
printf '  %-52s %9.3f s\n' "today's SendMail (a session of its own, DATA)" "${BEST[stream_today]}"
printf '  %-52s %9.3f s\n' "over a kept session (DATA)" "${BEST[stream_kept]}"
printf '  %-52s %9.3f s\n' "over a kept, pipelined session (one BDAT of its size)" "${BEST[stream_kept_bdat]}"
r=$(ratio "${BEST[stream_kept_bdat]}" "${BEST[stream_today]}")
echo "  kept and pipelined / today: rate x $r (goal: no slower, 1.00: $(meets "$r" 1.00))"
