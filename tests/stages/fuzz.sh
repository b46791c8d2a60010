#!/usr/bin/env bash
# Fuzzing. Builds the libFuzzer targets of fuzz/ with clang, instrumented and
# with AddressSanitizer and UndefinedBehaviorSanitizer, in a build directory
# of their own, and runs each for a bounded time (KORVEX_FUZZ_SECONDS, 25 by
# default) from the seeds in fuzz/corpus, side by side. A target that finds a
# failing input fails the stage; the input is kept in the work directory
# named in the message. docs/reliability.md describes longer runs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}
FUZZ_BUILD=${KORVEX_FUZZ_BUILD_DIR:-$BUILD-fuzz}
JOBS=${KORVEX_JOBS:-$(nproc)}
SECONDS_EACH=${KORVEX_FUZZ_SECONDS:-25}
TARGETS=(writer_headers quoted_printable base64_staging reply_reading script_host)

CXX_COMPILER=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$CXX_COMPILER" ]; then
  echo "fuzz: clang++ is missing (tests/stages/fuzz.packages)" >&2
  exit 1
fi
echo "fuzz: building the targets with $CXX_COMPILER in $FUZZ_BUILD"
# -O1 with line tables, as libFuzzer's targets are usually built.
CXX=$CXX_COMPILER cmake -S "$ROOT/fuzz" -B "$FUZZ_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" > /dev/null
cmake --build "$FUZZ_BUILD" -j "$JOBS" --target korvex_fuzz_targets > "$FUZZ_BUILD/build.log" 2>&1 || {
  tail -n 40 "$FUZZ_BUILD/build.log" >&2
  exit 1
}

WORK=$(mktemp -d /tmp/korvex-fuzz.XXXXXX)
keep_work=0
cleanup() { [ "$keep_work" -eq 1 ] || rm -rf "$WORK"; }
trap cleanup EXIT

max_len_for() {
  case "$1" in
    base64_staging) echo 100000 ;;  # past the staging's 92160-byte blocks
    *) echo 4096 ;;
  esac
}

# Each target runs in a process of its own, as many at a time as JOBS allows;
# each writes its outcome to the work directory, read once all have ended.
fuzz_one() {
  local target=$1 corpus=$WORK/$1 log=$WORK/$1.log status=0 runs seeds=()
  mkdir -p "$corpus"
  [ -d "$ROOT/fuzz/corpus/$target" ] && seeds=("$ROOT/fuzz/corpus/$target")
  # A fixed seed makes the test command's runs repeat the same mutations;
  # KORVEX_FUZZ_SEED=0 lets libFuzzer pick one, for longer exploring runs.
  (cd "$WORK" && TMPDIR=$WORK "$FUZZ_BUILD/fuzz_$target" -max_total_time="$SECONDS_EACH" -timeout=10 \
      -seed="${KORVEX_FUZZ_SEED:-1}" \
      -rss_limit_mb=2048 -max_len="$(max_len_for "$target")" -use_value_profile=1 -print_final_stats=1 \
      "$corpus" "${seeds[@]}" > "$log" 2>&1) || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "$status" > "$WORK/$target.status"
  echo "$target: ${runs:-0} runs in ${SECONDS_EACH}s, corpus $(find "$corpus" -type f | wc -l) inputs" \
    > "$WORK/$target.summary"
}

for target in "${TARGETS[@]}"; do
  fuzz_one "$target" &
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 0.5; done
done
wait

failed=0
for target in "${TARGETS[@]}"; do
  status=$(cat "$WORK/$target.status")
  if [ "$status" -ne 0 ]; then
    keep_work=1
    failed=1
    echo "fuzz: $target FAILED (exit $status); the log and the failing input are in $WORK" >&2
    grep -E 'check failed|ERROR|SUMMARY|Test unit written' "$WORK/$target.log" | head -n 20 >&2
  else
    echo "fuzz: $(cat "$WORK/$target.summary")"
  fi
done
exit "$failed"
