#!/usr/bin/env bash
# Runs every shared scenario through `korvex run --quiet` and compares what it
# prints with the output the scenario expects; the Windows stage holds the
# registered module to the same files under VBScript.
set -uo pipefail
KORVEX=$(realpath "$1")
SCENARIOS=$2
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
status=0
for kvs in "$SCENARIOS"/*.kvs; do
  name=$(basename "$kvs" .kvs)
  if (cd "$WORK" && TMPDIR="$WORK" "$KORVEX" run --quiet "$kvs") | diff -u "${kvs%.kvs}.out" -; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    status=1
  fi
done
exit $status
