#!/usr/bin/env bash
# Sanitizers and leaks. The whole test suite once more, built with
# AddressSanitizer and UndefinedBehaviorSanitizer in a second build directory
# (any finding fails the test that made it); then a selection of the suites
# of the main build under valgrind's memcheck, where any error or any
# definite or indirect leak fails the stage.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}
ASAN_BUILD=${KORVEX_SANITIZE_BUILD_DIR:-$BUILD-asan}
JOBS=${KORVEX_JOBS:-$(nproc)}

echo "sanitizers: building with AddressSanitizer and UndefinedBehaviorSanitizer in $ASAN_BUILD"
# -O1 with line tables is what the sanitizers are meant for: findings and
# their stacks as at -O2, in less than half the build time. The benchmarks
# are not run here.
cmake -S "$ROOT" -B "$ASAN_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DKORVEX_BUILD_BENCHMARKS=OFF > /dev/null
cmake --build "$ASAN_BUILD" -j "$JOBS" > "$ASAN_BUILD/build.log" 2>&1 || {
  tail -n 40 "$ASAN_BUILD/build.log" >&2
  exit 1
}
# A build that silently lost its instrumentation would pass everything.
if ! ldd "$ASAN_BUILD/tests/korvex_smtp_tests" | grep -q libasan; then
  echo "sanitizers: the test programs in $ASAN_BUILD are not instrumented" >&2
  exit 1
fi
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd "$ASAN_BUILD" && ctest --output-on-failure -j "$JOBS")
unset ASAN_OPTIONS UBSAN_OPTIONS

if ! command -v valgrind > /dev/null; then
  echo "sanitizers: valgrind is missing (tests/stages/sanitizers.packages)" >&2
  exit 1
fi
# Suites whose timing does not matter; the hostile-peer rows that wait on
# purpose (stalls, pieces, a peer that stops reading) stay with the other runs.
hostile='EveryStep/HostileServerTest.*_Refuse:EveryStep/HostileServerTest.*_Close:EveryStep/HostileServerTest.*_Reset'
hostile+=':EveryStep/HostileServerTest.*_Long600:EveryStep/HostileServerTest.*_ZeroByte:EveryStep/HostileServerTest.*_MultiLine'
selection=(
  "tests/korvex_platform_tests *"
  "tests/korvex_smtp_tests *"
  "tests/korvex_message_tests *"
  "tests/korvex_control_tests * 0/3"
  "tests/korvex_control_tests * 1/3"
  "tests/korvex_control_tests * 2/3"
  "tests/reliability/korvex_reliability_tests FailCountSweep.*:BadInputWalk.*:FileFaultTest.*:HostFaultTest.*:Soak.*:HostileServerConnect.*"
  "tests/reliability/korvex_reliability_tests $hostile"
)
LOGS=$(mktemp -d /tmp/korvex-valgrind.XXXXXX)
trap 'rm -rf "$LOGS"' EXIT
echo "sanitizers: ${#selection[@]} runs under valgrind memcheck"
run_one() {
  local index=$1 program filter shard
  read -r program filter shard <<< "$2"
  # The longest suite runs as gtest shards ("index/total"), side by side.
  local shard_env=()
  [ -n "$shard" ] && shard_env=(GTEST_SHARD_INDEX="${shard%/*}" GTEST_TOTAL_SHARDS="${shard#*/}")
  # Runs of one program side by side would race for the same report's name.
  case "${GTEST_OUTPUT:-}" in
    xml:*/) shard_env+=(GTEST_OUTPUT="${GTEST_OUTPUT}valgrind-$index-$(basename "$program").xml") ;;
  esac
  env "${shard_env[@]}" valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
    --errors-for-leak-kinds=definite,indirect --num-callers=30 -q \
    "$BUILD/$program" --gtest_filter="$filter" > "$LOGS/$index.log" 2>&1
}
pids=()
for index in "${!selection[@]}"; do
  run_one "$index" "${selection[$index]}" &
  pids+=($!)
  # At most JOBS at a time.
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 0.5; done
done
failed=0
for index in "${!pids[@]}"; do
  if wait "${pids[$index]}"; then
    echo "valgrind: ${selection[$index]}: $(grep -E '^\[  PASSED  \]' "$LOGS/$index.log" | head -n 1)"
  else
    failed=1
    echo "valgrind: ${selection[$index]}: FAILED" >&2
    grep -E '==[0-9]+==|FAILED|Failure' "$LOGS/$index.log" | head -n 40 >&2
  fi
done
exit "$failed"
