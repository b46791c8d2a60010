#!/usr/bin/env bash
# Installs what the tests need (idempotent), builds everything and runs every
# test: the unit and loopback suites through CTest, then each stage in
# tests/stages/ (real mail servers, sanitizers, fuzzing, the Windows module).
#
# Each stage prints one line with its result and time; its own output goes to
# a log in the build directory and is shown in full when it fails (or always
# with KORVEX_VERBOSE=1). The stages that build a tree of their own and use
# no fixed address (sanitizers, tsan, fuzz) run beside the others in a second
# queue; the rest run one after the other, since they share fixed loopback
# addresses, ports 25/587/465 and the system user of the mail servers. On a
# machine of fewer than four cores the second queue would only take time from
# the tests with wait limits, so every stage runs in one queue there, as with
# KORVEX_SERIAL_STAGES=1.
# The run ends with one line: N passed, N failed.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}
JOBS=${KORVEX_JOBS:-$(nproc)}
RUN_STARTED=$SECONDS

packages=(build-essential cmake libgtest-dev libbenchmark-dev python3 libssl-dev openssl maildrop)
for stage in tests/stages/*.packages; do
  [ -e "$stage" ] && read -r -a extra < "$stage" && packages+=("${extra[@]}")
done
missing=()
for package in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  APT_OPTIONS=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${APT_OPTIONS[@]}" update -qq || true
  if ! DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${APT_OPTIONS[@]}" install -y -qq "${missing[@]}"; then
    # Say at once everything that could not be installed, not only the first.
    still_missing=()
    for package in "${missing[@]}"; do
      dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || still_missing+=("$package")
    done
    echo "== could not install: ${still_missing[*]}" >&2
    echo "== is a package archive reachable? (apt-get update, /etc/apt/sources.list)" >&2
    exit 1
  fi
fi

echo "== building in $BUILD"
started=$SECONDS
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null || exit 1
cmake --build "$BUILD" -j "$JOBS" > "$BUILD/build.log" 2>&1 || { cat "$BUILD/build.log"; echo "== build failed"; exit 1; }
echo "== built in $((SECONDS - started)) s"

# Every test program reports into RESULTS, so that skips can be counted: a
# test that needs root or a tool skips visibly, and where the run has both
# (as root, or with CI=1 or KORVEX_REQUIRE_ALL_TESTS=1) a skip fails it.
RESULTS=$BUILD/test-results
LOGS=$BUILD/stage-logs
rm -rf "$RESULTS" "$LOGS" && mkdir -p "$RESULTS" "$LOGS"
export GTEST_OUTPUT="xml:$RESULTS/"
REQUIRE_ALL=""
if [ "$(id -u)" -eq 0 ] || [ "${CI:-}" = 1 ] || [ "${KORVEX_REQUIRE_ALL_TESTS:-}" = 1 ]; then
  REQUIRE_ALL=--require-all
fi

failed_stages=()

# Runs one stage with its output in its log; prints its one line.
run_stage() {
  local name=$1 log="$LOGS/$1.log" started=$SECONDS status
  shift
  "$@" > "$log" 2>&1
  status=$?
  if [ $status -eq 0 ]; then
    [ "${KORVEX_VERBOSE:-}" = 1 ] && cat "$log"
    echo "== stage $name: passed in $((SECONDS - started)) s"
  else
    cat "$log"
    echo "== stage $name: FAILED (status $status) in $((SECONDS - started)) s; log: $log"
  fi
  return $status
}

run_stage ctest bash -c "cd '$BUILD' && ctest --output-on-failure -j '$JOBS'" || failed_stages+=(ctest)

beside=(sanitizers tsan fuzz)
[ "$(nproc)" -lt 4 ] && KORVEX_SERIAL_STAGES=1
serial=()
parallel=()
for stage in tests/stages/*.sh; do
  [ -e "$stage" ] || continue
  name=$(basename "$stage" .sh)
  if [ "${KORVEX_SERIAL_STAGES:-}" != 1 ] && [[ " ${beside[*]} " == *" $name "* ]]; then
    parallel+=("$name")
  else
    serial+=("$name")
  fi
done

run_queue() {
  local name failures=()
  for name in "$@"; do
    run_stage "$name" env KORVEX_BUILD_DIR="$BUILD" KORVEX_JOBS="$JOBS" bash "tests/stages/$name.sh" || failures+=("$name")
  done
  printf '%s\n' "${failures[@]}" > "$LOGS/failed.$BASHPID"
}

run_queue "${parallel[@]}" &
beside_queue=$!
run_queue "${serial[@]}"
wait "$beside_queue"
for list in "$LOGS"/failed.*; do
  while read -r name; do [ -n "$name" ] && failed_stages+=("$name"); done < "$list"
done

echo "== skipped tests"
python3 "$ROOT/scripts/check_skips.py" "$RESULTS" $REQUIRE_ALL || failed_stages+=(skips)

echo "== finished in $((SECONDS - RUN_STARTED)) s"
python3 "$ROOT/scripts/check_skips.py" "$RESULTS" --summary "${failed_stages[@]}"
[ ${#failed_stages[@]} -eq 0 ]
