#!/usr/bin/env bash
# The price of TLS: one 64 MiB attachment sent by the control over a plain
# session, over STARTTLS with AUTH PLAIN, and by curl over STARTTLS with the
# same message prepared as a file (curl --upload-file), all to loopback sinks
# that only count (bench/smtp_sink for plain, bench/tls_sink with OpenSSL for
# STARTTLS), started and stopped here.
#
#   bench/tls.sh [--size MIB] [--repeat N] [--build DIR]
#
# The control's figure is SendMail of the staged attachment (korvex_bench
# stream: staging is the same in both sessions and is left out); times are
# the best of N runs (default 3).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build-bench
SIZE=64
REPEAT=3
while [ $# -gt 0 ]; do
  case "$1" in
    --size) SIZE=$2; shift ;;
    --repeat) REPEAT=$2; shift ;;
    --build) BUILD=$2; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "tls.sh: unknown option $1" >&2; exit 64 ;;
  esac
  shift
done
command -v curl > /dev/null || { echo "tls.sh: needs curl" >&2; exit 1; }
# A build directory of its own gets no tests; one that exists keeps its settings.
if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" > /dev/null
else
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_BUILD_TESTS=OFF > /dev/null
fi
cmake --build "$BUILD" -j "${KORVEX_JOBS:-6}" --target korvex_bench smtp_sink tls_sink > /dev/null

WORK=$(mktemp -d /tmp/korvex-tls-bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

sh "$ROOT/tests/support/make_certificates.sh" "$WORK/certs"
head -c $((SIZE * 1024 * 1024)) /dev/urandom > "$WORK/attachment.bin"
# The message curl sends: what the control would write, near enough in size.
{
  printf 'From: sender@bench.localhost\r\nTo: rcpt@bench.localhost\r\nSubject: Benchmark\r\n'
  printf 'MIME-Version: 1.0\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n'
  base64 -w 76 "$WORK/attachment.bin" | sed 's/$/\r/'
} > "$WORK/message.eml"

"$BUILD/bench/smtp_sink" --address 127.0.0.1 --port 0 --ready "$WORK/plain.port" --idle-exit 120 &
PIDS+=($!)
"$BUILD/bench/tls_sink" --port 0 --cert "$WORK/certs/good.pem" --key "$WORK/certs/good.key" \
  --ready "$WORK/tls.port" --idle-exit 120 &
PIDS+=($!)
for _ in $(seq 1 50); do [ -s "$WORK/plain.port" ] && [ -s "$WORK/tls.port" ] && break; sleep 0.1; done
PLAIN_PORT=$(cat "$WORK/plain.port")
TLS_PORT=$(cat "$WORK/tls.port")

field() { tr ' ' '\n' | sed -n "s/^$1=//p"; }
best() { sort -g | head -1; }

plain=$("$BUILD/bench/korvex_bench" stream "$WORK/attachment.bin" --ip 127.0.0.1 --port "$PLAIN_PORT" \
  --repeat "$REPEAT" | field seconds)
starttls=$("$BUILD/bench/korvex_bench" stream "$WORK/attachment.bin" --ip 127.0.0.1 --port "$TLS_PORT" \
  --repeat "$REPEAT" --security 1 --ca-file "$WORK/certs/ca.pem" --user bench --password bench | field seconds)
curl_times=()
for _ in $(seq 1 "$REPEAT"); do
  start=$(date +%s.%N)
  curl -s --url "smtp://localhost:$TLS_PORT" --ssl-reqd --cacert "$WORK/certs/ca.pem" --user bench:bench \
    --mail-from sender@bench.localhost --mail-rcpt rcpt@bench.localhost --upload-file "$WORK/message.eml"
  end=$(date +%s.%N)
  curl_times+=("$(echo "$end - $start" | bc -l)")
done
curl_best=$(printf '%s\n' "${curl_times[@]}" | best)

message_mib=$(echo "scale=1; $(stat -c %s "$WORK/message.eml") / 1048576" | bc -l)
printf 'TLS benchmark: a %s MiB attachment (%s MiB as base64), best of %s, %s\n' "$SIZE" "$message_mib" "$REPEAT" \
  "$(openssl version)"
printf '  %-34s %8.3f s  %7.1f MiB/s\n' "control, plain session" "$plain" "$(echo "$message_mib / $plain" | bc -l)"
printf '  %-34s %8.3f s  %7.1f MiB/s  (%.2fx plain)\n' "control, STARTTLS + AUTH PLAIN" "$starttls" \
  "$(echo "$message_mib / $starttls" | bc -l)" "$(echo "$starttls / $plain" | bc -l)"
printf '  %-34s %8.3f s  %7.1f MiB/s  (%.2fx the control over TLS)\n' "curl --upload-file, STARTTLS" "$curl_best" \
  "$(echo "$message_mib / $curl_best" | bc -l)" "$(echo "$curl_best / $starttls" | bc -l)"
