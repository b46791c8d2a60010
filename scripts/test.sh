#!/usr/bin/env bash
# Installs what the tests need (idempotent), builds everything and runs every
# test: the unit and loopback suites through CTest, then each stage in
# tests/stages/ (real mail servers, sanitizers, fuzzing, the Windows module).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}
JOBS=${KORVEX_JOBS:-$(nproc)}

packages=(build-essential cmake libgtest-dev libbenchmark-dev python3 libssl-dev openssl maildrop)
for stage in tests/stages/*.packages; do
  [ -e "$stage" ] && read -r -a extra < "$stage" && packages+=("${extra[@]}")
done
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

echo "== building in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$BUILD" -j "$JOBS"

# Every test program reports into RESULTS, so that skips can be counted: a
# test that needs root or a tool skips visibly, and where the run has both
# (as root, or with CI=1 or KORVEX_REQUIRE_ALL_TESTS=1) a skip fails it.
RESULTS=$BUILD/test-results
rm -rf "$RESULTS" && mkdir -p "$RESULTS"
export GTEST_OUTPUT="xml:$RESULTS/"
REQUIRE_ALL=""
if [ "$(id -u)" -eq 0 ] || [ "${CI:-}" = 1 ] || [ "${KORVEX_REQUIRE_ALL_TESTS:-}" = 1 ]; then
  REQUIRE_ALL=--require-all
fi

echo "== unit and loopback tests"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS")

for stage in tests/stages/*.sh; do
  [ -e "$stage" ] || continue
  echo "== stage $(basename "$stage" .sh)"
  KORVEX_BUILD_DIR="$BUILD" KORVEX_JOBS="$JOBS" bash "$stage"
done

echo "== skipped tests"
python3 "$ROOT/scripts/check_skips.py" "$RESULTS" $REQUIRE_ALL
echo "== all tests passed"
