#!/usr/bin/env bash
# Signed against unsigned sends through `korvex send`, interleaved: a 256 MiB
# attachment and a small message, each signed with a 2048-bit RSA key and
# unsigned, to the loopback sink on 127.0.0.26 port 25 (root: korvex always
# connects to port 25). Prints the median wall time of each and the ratio,
# the largest resident size of the signed large send, small messages from one
# control (bench/korvex_bench small) signed and unsigned, and OpenSSL's first
# signature in a process step by step (bench/first_signature).
#   bash bench/dkim.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
ROUNDS=${2:-5}
KORVEX=$BUILD/apps/korvex/korvex
SINK=$BUILD/bench/smtp_sink
ADDRESS=127.0.0.26
WORK=$(mktemp -d /tmp/korvex-dkim-bench.XXXXXX)
"$SINK" --address "$ADDRESS" --port 25 --idle-exit 120 --ready "$WORK/ready" &
SINK_PID=$!
trap 'kill "$SINK_PID" 2>/dev/null || true; rm -rf "$WORK"' EXIT
for _ in $(seq 1 50); do [ -s "$WORK/ready" ] && break; sleep 0.1; done
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/key.pem" 2>/dev/null
head -c $((256 << 20)) /dev/urandom > "$WORK/big.bin"
mkdir -p "$WORK/tmp"

common=(--server-ip "$ADDRESS" --from me@bench.test --to you@bench.test --subject Bench --body "Hello")
sign=(--dkim-domain bench.test --dkim-selector s --dkim-key "$WORK/key.pem")
run() {  # prints seconds
  local start end
  start=$(date +%s.%N)
  TMPDIR=$WORK/tmp "$KORVEX" send "${common[@]}" "$@" > /dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
: > "$WORK/large-plain"; : > "$WORK/large-signed"; : > "$WORK/small-plain"; : > "$WORK/small-signed"
for _ in $(seq 1 "$ROUNDS"); do
  run --attach "$WORK/big.bin" >> "$WORK/large-plain"
  run --attach "$WORK/big.bin" "${sign[@]}" >> "$WORK/large-signed"
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    run >> "$WORK/small-plain"
    run "${sign[@]}" >> "$WORK/small-signed"
  done
done
# In one host: a control that sends small messages in a row, one session
# each, pays for making its key once; each message pays for its signature.
host_run() { "$BUILD/bench/korvex_bench" small --ip "$ADDRESS" --count 300 "$@" | sed -n 's/^seconds=\([0-9.]*\).*/\1/p'; }
: > "$WORK/host-plain"; : > "$WORK/host-signed"
for _ in $(seq 1 "$ROUNDS"); do
  host_run >> "$WORK/host-plain"
  host_run --dkim-key "$WORK/key.pem" >> "$WORK/host-signed"
done
lp=$(median < "$WORK/large-plain"); ls=$(median < "$WORK/large-signed")
sp=$(median < "$WORK/small-plain"); ss=$(median < "$WORK/small-signed")
echo "256 MiB attachment: unsigned ${lp}s, signed ${ls}s, ratio $(echo "scale=3; $ls / $lp" | bc)"
echo "small message:      unsigned ${sp}s, signed ${ss}s, ratio $(echo "scale=3; $ss / $sp" | bc)"
hp=$(median < "$WORK/host-plain"); hs=$(median < "$WORK/host-signed")
echo "300 small messages from one control: unsigned ${hp}s, signed ${hs}s, ratio $(echo "scale=3; $hs / $hp" | bc)"
rss=$( { TMPDIR=$WORK/tmp /usr/bin/time -f "%M" "$KORVEX" send "${common[@]}" --attach "$WORK/big.bin" "${sign[@]}" > /dev/null; } 2>&1 | tail -1)
echo "signed 256 MiB send: largest resident size ${rss} kB"
if [ -x "$BUILD/bench/first_signature" ]; then
  echo "the first signature of a process, step by step (medians):"
  "$BUILD/bench/first_signature" "$WORK/key.pem" 41
fi
