#!/usr/bin/env bash
# Reach: IPv6 and the race of the address families (Happy Eyeballs). Runs
# tests/reach (korvex_reach_tests, built with the rest), which moves itself
# into a network and mount namespace of its own: addresses of its own on lo,
# its own hosts file, and nftables rules that swallow the SYNs to one
# address and refuse another as unreachable. Root, ip and nft needed; its
# servers live in the test process and end with it.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}
TESTS=$BUILD/tests/reach/korvex_reach_tests
if [ ! -x "$TESTS" ]; then
  echo "reach: $TESTS is not built" >&2
  exit 1
fi
echo "reach: $TESTS"
"$TESTS"
