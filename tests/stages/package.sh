#!/usr/bin/env bash
# Installing and packaging, from the main build:
#   - `cmake --install` into a temporary prefix, where every header compiles
#     on its own and find_package checks the version; there the examples
#     build as a project of their own, once with find_package(Korvex) and
#     once with `pkg-config --cflags --libs korvex`, and both send a message
#     to the scripted relay (tests/windows/relay.py on port 25 of
#     127.0.0.117);
#   - the installed korvex registers the installed shared module, and a host
#     loads that module by the path that the registry holds;
#   - the .deb packages: dpkg -i, `korvex --version`, `man -w korvex`, the
#     bash completion, the examples built against the installed package,
#     send_one's send and submit's submission (STARTTLS, AUTH, a CA file, an
#     attachment) to a TLS relay on loopback; then dpkg --purge, and nothing
#     that they installed is left.
# It needs root (dpkg, port 25). It leaves the system as it found it: it
# will not run while a korvex package is installed, and it purges its own
# packages however it ends.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}
JOBS=${KORVEX_JOBS:-$(nproc)}
RELAY=127.0.0.117
PACKAGES=(korvex-dev korvex)
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo -n"

if [ ! -x "$BUILD/apps/korvex/korvex" ]; then
  echo "package: $BUILD/apps/korvex/korvex is missing; build first" >&2
  exit 1
fi
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
for package in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -qv "not-installed"; then
    echo "package: $package is installed already; remove it to run this stage" >&2
    exit 1
  fi
done
if (exec 3<> "/dev/tcp/$RELAY/25") 2> /dev/null; then
  echo "package: something listens on $RELAY:25 already" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/korvex-package.XXXXXX)
RELAY_PID=""
we_installed=0
keep_work=0
purge_packages() {
  $SUDO dpkg --purge "${PACKAGES[@]}" > "$WORK/dpkg-purge.log" 2>&1
}
cleanup() {
  [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2> /dev/null && wait "$RELAY_PID" 2> /dev/null
  if [ "$we_installed" -eq 1 ]; then
    purge_packages || cat "$WORK/dpkg-purge.log" >&2
  fi
  [ "$keep_work" -eq 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT

failed=()
# step NAME COMMAND...: runs it with its output in a log that is shown when
# the step fails.
step() {
  local name=$1
  shift
  local started=$SECONDS
  if "$@" > "$WORK/$name.log" 2>&1; then
    echo "package: ok   $name ($((SECONDS - started)) s)"
  else
    echo "package: FAIL $name ($((SECONDS - started)) s)"
    tail -n 40 "$WORK/$name.log"
    failed+=("$name")
  fi
}

# --- The relay: every example's send is one session that it records ---
$SUDO python3 "$ROOT/tests/windows/relay.py" --address "$RELAY" --record "$WORK/records" --idle-limit 120 \
  --life-limit 600 > "$WORK/relay.log" 2>&1 &
RELAY_PID=$!
for _ in $(seq 50); do
  grep -q listening "$WORK/relay.log" 2> /dev/null && break
  kill -0 "$RELAY_PID" 2> /dev/null || break
  sleep 0.2
done
if ! grep -q listening "$WORK/relay.log"; then
  echo "package: the relay did not start on $RELAY:25:" >&2
  cat "$WORK/relay.log" >&2
  exit 1
fi

# send_with PROGRAM SUBJECT: one message through the relay, which must have
# received it whole, with that subject (one word: the control encodes a
# subject with spaces).
send_with() {
  local program=$1 subject=$2
  "$program" "$RELAY" sender@korvex.test rcpt@korvex.test "$subject" "Sent by $(basename "$program")." || return 1
  # The relay writes a session's record when the client has closed it.
  local _
  for _ in $(seq 50); do
    if grep -l --fixed-strings "Subject: $subject" "$WORK"/records/session-*.json > /dev/null 2>&1; then
      echo "the relay received \"$subject\""
      return 0
    fi
    sleep 0.1
  done
  echo "the relay has no message with the subject \"$subject\""
  return 1
}

# submit_with PROGRAM: the submission example against a TLS relay on
# loopback (STARTTLS on a free port, AUTH PLAIN), with the test CA as its CA
# file: it must print the dialogue with the credentials hidden, and say sent.
submit_with() {
  local program=$1 certs=$WORK/certs port="" _
  [ -f "$certs/ca.pem" ] || sh "$ROOT/tests/support/make_certificates.sh" "$certs" || return 1
  printf 'The attachment of the submission example.\n' > "$WORK/attachment.txt"
  python3 "$ROOT/tests/support/tls_smtp_peer.py" starttls "$certs" 30 > "$WORK/peer.out" 2>&1 &
  local peer=$!
  for _ in $(seq 50); do
    port=$(sed -n 's/^port //p' "$WORK/peer.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the TLS relay did not start"; cat "$WORK/peer.out"; kill "$peer"; return 1; }
  KORVEX_USER=alice KORVEX_PASSWORD=s3cret-Pa55 "$program" localhost sender@korvex.test rcpt@korvex.test \
    "$WORK/attachment.txt" "$certs/ca.pem" "$port" > "$WORK/submit.out" 2>&1
  local status=$?
  wait "$peer"
  cat "$WORK/submit.out"
  [ "$status" -eq 0 ] && grep -qx -- "-> AUTH PLAIN (credentials hidden)" "$WORK/submit.out" &&
    grep -qx "sent" "$WORK/submit.out" && ! grep -q "s3cret" "$WORK/submit.out"
}

# build_with_cmake NAME [CMAKE-ARGS...]: the examples as a project of their
# own, against the Korvex that find_package finds.
build_with_cmake() {
  local name=$1
  shift
  cmake -S "$ROOT/examples" -B "$WORK/$name" "$@" && cmake --build "$WORK/$name" -j "$JOBS"
}
# build_with_pkg_config NAME: send_one, compiled with what korvex.pc says.
build_with_pkg_config() {
  local name=$1 flags
  flags=$(pkg-config --cflags --libs korvex) || return 1
  echo "pkg-config --cflags --libs korvex: $flags"
  mkdir -p "$WORK/$name"
  # shellcheck disable=SC2086
  g++ -std=c++20 -o "$WORK/$name/send_one" "$ROOT/examples/send_one.cpp" $flags
}

# Every installed header compiles on its own, with nothing but the
# installed include root (<prefix>/include, where a host writes
# <korvex/control/korvex_ctrl.h>): no header of the tree or of the tests is
# missing from the install, and every header lies under korvex/.
headers_stand_alone() {
  local include=$1
  (cd "$include" && find korvex -name '*.h' | sort) > "$WORK/headers"
  echo "$(wc -l < "$WORK/headers") headers under $include/korvex"
  [ -s "$WORK/headers" ] || return 1
  if find "$include" -name '*.h' -not -path "$include/korvex/*" | grep .; then
    echo "headers outside $include/korvex"
    return 1
  fi
  xargs -P "$JOBS" -I{} g++ -std=c++20 -fsyntax-only -I"$include" -x c++ "$include/{}" < "$WORK/headers"
}

# The version file: find_package(Korvex 1.1) takes this version, a request
# for another major version or a later minor one does not.
version_is_checked() {
  local prefix=$1 wanted
  mkdir -p "$WORK/version"
  printf '%s\n' 'cmake_minimum_required(VERSION 3.20)' 'project(KorvexVersion LANGUAGES CXX)' \
    'find_package(Korvex ${WANTED} CONFIG REQUIRED)' 'message(STATUS "found Korvex ${Korvex_VERSION}")' \
    > "$WORK/version/CMakeLists.txt"
  for wanted in 1 1.1 "1.0...<2"; do
    cmake -S "$WORK/version" -B "$WORK/version/build" -DCMAKE_PREFIX_PATH="$prefix" -DWANTED="$wanted" ||
      { echo "find_package(Korvex $wanted) failed"; return 1; }
    rm -rf "$WORK/version/build"
  done
  for wanted in 2 1.2; do
    if cmake -S "$WORK/version" -B "$WORK/version/build" -DCMAKE_PREFIX_PATH="$prefix" -DWANTED="$wanted"; then
      echo "find_package(Korvex $wanted) took version $VERSION"
      return 1
    fi
    echo "find_package(Korvex $wanted) refused, as it should"
    rm -rf "$WORK/version/build"
  done
}

# The installed korvex registers the installed module; a host loads the
# module by the path that the registry names and calls one of its exports.
registers_installed_module() {
  local prefix=$1 registry=$WORK/registry-$2 module recorded
  module=$(realpath "$(find "$prefix" -name libkorvex32.so | head -n 1)")
  "$prefix/bin/korvex" register --registry "$registry" || return 1
  recorded=$(grep -A1 -F '{6F60EA0B-DDC2-44D0-BC94-A49312E10E98}\InprocServer32]' "$registry" | sed -n 's/^=//p')
  echo "the registry names $recorded"
  [ "$recorded" == "$module" ] || { echo "expected $module"; return 1; }
  python3 - "$recorded" <<'EOF' || return 1
import ctypes, sys
module = ctypes.CDLL(sys.argv[1])
for name in ("DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"):
    getattr(module, name)
result = module.DllCanUnloadNow()
print(f"loaded {sys.argv[1]}: DllCanUnloadNow answers {result}")
sys.exit(0 if result == 0 else 1)
EOF
  "$prefix/bin/korvex" unregister --registry "$registry" || return 1
  ! grep -q "InprocServer32" "$registry"
}

# --- In a temporary prefix ---
PREFIX=$WORK/prefix
step install cmake --install "$BUILD" --prefix "$PREFIX"
step headers-prefix headers_stand_alone "$PREFIX/include"
step version-prefix version_is_checked "$PREFIX"
step examples-cmake build_with_cmake examples-cmake -DCMAKE_PREFIX_PATH="$PREFIX"
step examples-cmake-send send_with "$WORK/examples-cmake/send_one" built-with-find-package
PKG_CONFIG_PATH=$(dirname "$(find "$PREFIX" -name korvex.pc | head -n 1)") \
  step examples-pkg-config build_with_pkg_config examples-pkg-config
step examples-pkg-config-send send_with "$WORK/examples-pkg-config/send_one" built-with-pkg-config
step register-prefix registers_installed_module "$PREFIX" prefix

# --- The Debian packages ---
step cpack bash -c "cd '$BUILD' && cpack -G DEB -B '$WORK/debs'"
DEBS=("$WORK/debs/korvex_${VERSION}_"*.deb "$WORK/debs/korvex-dev_${VERSION}_"*.deb)
# What they install, and which of those paths exist before they do: after
# the purge, exactly those may exist.
for deb in "${DEBS[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$'
done | sort -u > "$WORK/package-paths"
while read -r path; do
  [ -e "$path" ] && echo "$path"
done < "$WORK/package-paths" > "$WORK/existing-before" || true

dpkg_install() {
  # Another dpkg or apt-get may hold the lock for a while.
  local attempt
  for attempt in $(seq 60); do
    if $SUDO dpkg -i "${DEBS[@]}" > "$WORK/dpkg-install.out" 2>&1; then
      cat "$WORK/dpkg-install.out"
      return 0
    fi
    grep -q "lock" "$WORK/dpkg-install.out" || { cat "$WORK/dpkg-install.out"; return 1; }
    sleep 5
  done
  return 1
}
we_installed=1
step dpkg-install dpkg_install
step installed-version bash -c "/usr/bin/korvex --version | tee /dev/stderr | grep -qx 'korvex $VERSION'"
step installed-depends bash -c "dpkg-query -W -f='\${Depends}\n' korvex | tee /dev/stderr | grep -q 'libc6'"
step installed-dev-depends bash -c "dpkg-query -W -f='\${Depends}\n' korvex-dev | tee /dev/stderr | grep -q 'libssl-dev'"
# Debian's layout: the static libraries in the multiarch directory, and each
# package's copyright file and changelog.
step installed-layout bash -c "ls /usr/lib/\$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libkorvex_control.a &&
  for p in korvex korvex-dev; do ls /usr/share/doc/\$p/copyright /usr/share/doc/\$p/changelog.gz || exit 1; done"
# The sendmail name is offered beside the package's files, not in place of
# the system's.
step installed-sendmail-name bash -c "readlink -f /usr/libexec/korvex/sendmail | grep -qx /usr/bin/korvex &&
  /usr/libexec/korvex/sendmail --help | grep -q '^Usage: korvex sendmail' &&
  ! dpkg -S /usr/sbin/sendmail 2>/dev/null | grep -q korvex"
step installed-manual-page bash -c "man -w korvex | tee /dev/stderr | grep -qx '/usr/share/man/man1/korvex.1.gz'"
step installed-completion bash "$ROOT/tests/packaging/check_completion.sh" /usr/bin/korvex \
  /usr/share/bash-completion/completions/korvex
step examples-installed build_with_cmake examples-installed
step examples-installed-send send_with "$WORK/examples-installed/send_one" built-against-the-package
step examples-installed-submit submit_with "$WORK/examples-installed/submit"
step examples-installed-pkg-config build_with_pkg_config examples-installed-pkg-config
step examples-installed-pkg-config-send send_with "$WORK/examples-installed-pkg-config/send_one" \
  built-against-the-package-with-pkg-config
step register-installed registers_installed_module /usr installed

nothing_left() {
  purge_packages || { cat "$WORK/dpkg-purge.log"; return 1; }
  local package
  for package in "${PACKAGES[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -qv "not-installed"; then
      echo "$package is still known to dpkg: $(dpkg-query -W -f='${Status}' "$package")"
      return 1
    fi
  done
  local left=0 path
  while read -r path; do
    if [ -e "$path" ] && ! grep -qxF "$path" "$WORK/existing-before"; then
      echo "left behind: $path"
      left=1
    fi
  done < "$WORK/package-paths"
  [ "$left" -eq 0 ] && echo "$(wc -l < "$WORK/package-paths") paths checked; none is left"
  return $left
}
step dpkg-purge nothing_left
we_installed=0

kill "$RELAY_PID" 2> /dev/null && wait "$RELAY_PID" 2> /dev/null || true
RELAY_PID=""

if [ ${#failed[@]} -gt 0 ]; then
  keep_work=1
  echo "package: failed: ${failed[*]} (logs in $WORK)" >&2
  exit 1
fi
echo "package: all passed"
