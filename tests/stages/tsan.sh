#!/usr/bin/env bash
# ThreadSanitizer: the test of many controls at once (32 threads, each with
# its own control and relay, 50 sends each with an attachment), built with
# -fsanitize=thread in a build directory of its own. Only the reliability
# suite is built, and only the tests that run controls on several threads
# are run; any report of a data race fails the stage.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}
TSAN_BUILD=${KORVEX_TSAN_BUILD_DIR:-$BUILD-tsan}
JOBS=${KORVEX_JOBS:-$(nproc)}

echo "tsan: building the reliability suite with ThreadSanitizer in $TSAN_BUILD"
cmake -S "$ROOT" -B "$TSAN_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" > /dev/null
cmake --build "$TSAN_BUILD" -j "$JOBS" --target korvex_reliability_tests > "$TSAN_BUILD/build.log" 2>&1 || {
  tail -n 40 "$TSAN_BUILD/build.log" >&2
  exit 1
}
PROGRAM=$TSAN_BUILD/tests/reliability/korvex_reliability_tests
# A build that silently lost its instrumentation would pass everything.
if ! ldd "$PROGRAM" | grep -q libtsan; then
  echo "tsan: $PROGRAM is not instrumented" >&2
  exit 1
fi
# halt_on_error: the first race ends the run with a failure; the exit code
# makes sure a report is never taken for a pass.
TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" "$PROGRAM" --gtest_filter='ManyControls.*'
echo "tsan: no data race"
