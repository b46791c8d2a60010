#!/usr/bin/env bash
# The connect of a name with one IPv4 address, as the control makes it since
# it races the address families (Happy Eyeballs), against the calls it made
# before (IPv4 lookup, socket, connect): bench/connect_bench, interleaved, in
# a network and mount namespace of its own (root) whose hosts file names
# v4only.test 127.0.0.1 alone, with "hosts: files", so that no resolver
# outside weighs on either way. Runs on cores 0 and 1 when there are more.
#   bash bench/reach.sh [BUILD_DIR] [ROUNDS] [BATCH]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
ROUNDS=${2:-41}
BATCH=${3:-200}
BENCH=$BUILD/bench/connect_bench
[ -x "$BENCH" ] || { echo "reach.sh: $BENCH is not built" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "reach.sh: needs root for its namespace" >&2; exit 1; }
PIN=()
[ "$(nproc)" -gt 2 ] && PIN=(taskset -c 0,1)
WORK=$(mktemp -d /tmp/korvex-reach-bench.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
printf '127.0.0.1 v4only.test\n' > "$WORK/hosts"
printf 'hosts: files\n' > "$WORK/nsswitch.conf"
unshare -mn bash -c '
  set -e
  mount --make-rprivate /
  ip link set lo up
  mount --bind "$1/hosts" /etc/hosts
  mount --bind "$1/nsswitch.conf" /etc/nsswitch.conf
  shift
  exec "$@"' reach-bench "$WORK" "${PIN[@]}" "$BENCH" v4only.test "$ROUNDS" "$BATCH"
