#!/usr/bin/env bash
# The main job: installs what the build needs (idempotent), builds Korvex and
# runs `korvex demo`, which sends a sample message with an attachment through
# the control to a capture relay of its own on loopback and prints what the
# relay received. Arguments are passed on to `korvex demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}

missing=()
for package in build-essential cmake libgtest-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$BUILD" -j "$(nproc)" --target korvex > /dev/null
exec "$BUILD/apps/korvex/korvex" demo "$@"
