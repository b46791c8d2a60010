#!/usr/bin/env bash
# The Windows module. Cross-builds KORVEX32.OCX and its test host with the
# mingw-w64 toolchain (cmake/mingw-i686.cmake) and tests it under Wine, in a
# Wine prefix of its own that it makes and removes:
#   - the registry before regsvr32, after it, and after its unregistration;
#   - the C++ host: exports, class objects, unloading, resources, type
#     library, dispatch and its errors, persistence, container interfaces,
#     drawing, and the events of real sends;
#   - VBScript and JScript under Wine's 32-bit cscript, with real sends;
#   - the shared scenarios of tests/scenarios, under VBScript and, when the
#     Linux korvex is built, through `korvex run` as well;
#   - the corpus of mail scripts (tests/windows/corpus), each run by cscript
#     with KORVEX32.OCX and by `korvex run` with the Linux control against a
#     recording relay on port 25 of 127.0.0.113, their output, exit status
#     and what the relay received compared by tests/windows/compare_corpus.py;
#   - the Windows archive: its files, and its registration commands;
#   - KORVEX32.OCX over IPv6 and by a name of both families, in a private
#     network namespace (tests/windows/reach_namespace.sh; root, ip);
#   - every send as the scripted relay (tests/windows/relay.py, on port 25 of
#     127.0.0.109, root needed) received it;
#   - the TLS seam (Schannel) against the TLS peers of tests/windows/tls_peers.py
#     on ephemeral ports of 127.0.0.111, with certificates made by the openssl
#     command; and KORVEX32.OCX sending through the SMTP peers there over
#     STARTTLS and TLS from the first byte with AUTH PLAIN, and refusing a
#     certificate for another name (tests/windows/scripts/tls_test.vbs, the
#     peers' records checked by tests/windows/check_tls_sessions.py);
#     korvex.exe showing a certificate's escape sequences as \xNN; and the
#     control cut off by its limit at a relay that trickles a reply;
#   - KORVEX32.OCX refreshing its OAuth access token through WinHTTP at the
#     tests' token endpoint and signing in by OAUTHBEARER at a relay that
#     takes only fresh tokens (tests/windows/scripts/oauth_test.vbs), and
#     refusing an endpoint whose certificate is for another name before any
#     secret goes to it;
#   - korvex.exe signing in by SCRAM-SHA-256 with a password that SASLprep
#     normalises, at tests/tls/scram_server.py, which holds the password
#     written otherwise and prepares it with Python's stringprep;
#   - KORVEX32.OCX sending over a kept session with Pipelining True to
#     relays that list neither PIPELINING nor CHUNKING, PIPELINING, and both
#     (tests/windows/scripts/pipelining_test.vbs), the flights of commands
#     and the messages they recorded checked by tests/windows/check_pipelining.py;
#   - korvex.exe send --batch over one kept, pipelined session, checked by
#     tests/windows/check_batch.py;
#   - DKIM: KORVEX32.OCX signing with RSA keys through CNG
#     (tests/windows/scripts/dkim_test.vbs) to a relay of its own on port 25
#     of 127.0.0.115, dkimpy and OpenDKIM verifying what it received and
#     failing it once changed (tests/windows/check_dkim.py);
#   - the Date line of korvex.exe in the system's zones (Berlin, Kolkata,
#     St John's, Kathmandu, UTC), which Wine takes from TZ when the Windows
#     environment holds none, to a relay of its own on 127.0.0.116, read back
#     by Python (tests/windows/check_zones.py).
# 32-bit Wine needs the i386 architecture, which the test command's install
# does not add: this stage adds it and installs wine32 first.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}
WIN_BUILD=${KORVEX_WINDOWS_BUILD_DIR:-$BUILD-win32}
JOBS=${KORVEX_JOBS:-$(nproc)}
RELAY=127.0.0.109
CLOSED=127.0.0.110  # nothing listens there: a refused connection
TLS_PEERS=127.0.0.111
TLS_USER=korvex
TLS_PASSWORD=Pa55-w0rd:tls
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# --- Packages: the i386 architecture before anything else ---
if ! installed wine32:i386; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    echo "windows: adding the i386 architecture for 32-bit Wine"
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
fi
read -r -a wanted < "$ROOT/tests/stages/windows.packages"
# Wine's TLS is GnuTLS, only a recommendation of its i386 library.
wanted+=(wine32:i386 libgnutls30:i386)
missing=()
for package in "${wanted[@]}"; do installed "$package" || missing+=("$package"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "windows: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" > /dev/null
fi

# --- The cross build ---
echo "windows: building KORVEX32.OCX in $WIN_BUILD"
mkdir -p "$WIN_BUILD"
cmake -S "$ROOT" -B "$WIN_BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-i686.cmake" > "$WIN_BUILD/configure.log" 2>&1 || {
  tail -n 40 "$WIN_BUILD/configure.log" >&2
  exit 1
}
cmake --build "$WIN_BUILD" -j "$JOBS" --target korvex32_ocx korvex korvex_host_test korvex_platform_test korvex_tls_test \
  > "$WIN_BUILD/build.log" 2>&1 || {
  tail -n 40 "$WIN_BUILD/build.log" >&2
  exit 1
}
# The build's own Wine prefix (for its resource generator) is 1.3 GB of copied
# DLLs; the checks make a fresh one below, so it goes (the build makes it
# again when it next runs the generator).
WINEPREFIX="$WIN_BUILD/wine-prefix" wineserver -k 2> /dev/null || true
rm -rf "$WIN_BUILD/wine-prefix"
OCX=$WIN_BUILD/src/com/KORVEX32.OCX
HOST=$WIN_BUILD/tests/windows/korvex_host_test.exe
PLATFORM_TEST=$WIN_BUILD/tests/windows/korvex_platform_test.exe
TLS_TEST=$WIN_BUILD/tests/windows/korvex_tls_test.exe
KORVEX_EXE=$WIN_BUILD/apps/korvex/korvex.exe

# --- A Wine prefix, a relay and fixtures of our own ---
WORK=$(mktemp -d /tmp/korvex-windows.XXXXXX)
export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
RELAY_PID=""
TLS_PEERS_PID=""
keep_work=0
# The servers end by a signal, so their wait answers 143: under errexit that
# would become the stage's own status after every step had passed.
cleanup() {
  { [ -n "$RELAY_PID" ] && kill "$RELAY_PID" 2> /dev/null && wait "$RELAY_PID" 2> /dev/null; } || true
  { [ -n "$TLS_PEERS_PID" ] && kill "$TLS_PEERS_PID" 2> /dev/null && wait "$TLS_PEERS_PID" 2> /dev/null; } || true
  wineserver -k 2> /dev/null || true
  [ "$keep_work" -eq 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT

echo "windows: making a Wine prefix in $WINEPREFIX"
wineboot -i > "$WORK/wineboot.log" 2>&1
wineserver -w

FIXTURES=$WORK/fixtures
mkdir -p "$FIXTURES"
python3 - "$FIXTURES" <<'EOF'
import sys
directory = sys.argv[1]
with open(f"{directory}/notes.txt", "wb") as out:
    out.write(b"".join(b"Line %d of the notes, plain ASCII text.\r\n" % n for n in range(1, 41)))
with open(f"{directory}/blob.bin", "wb") as out:
    out.write(bytes(range(256)) * 4 + b"\x00\x80\xff")
# The texts of the script's table, in UTF-16 (name, text, one a line): plain
# ASCII, ISO-8859-1, the euro sign, an emoji, CJK and combining marks, then
# the text of its send.
# The texts of the long send come after it: a subject and a sender's name
# whose one encoded word would make a line beyond 998 characters.
texts = ["ASCII", "Plain report 42", "ISO-8859-1", "Caf\u00e9 cr\u00e8me \u00ff", "euro sign", "Price \u20ac5 net",
         "emoji", "Smile \U0001F600 now", "CJK", "\u65e5\u672c\u8a9e \u30c6\u30ad", "combining marks",
         "e\u0301 and n\u0303", "send", "Zo\u00eb \u20ac \U0001F600 \u65e5\u672c",
         "long euro", "\u20ac" * 120, "long latin", "\u00e9" * 340]
with open(f"{directory}/texts.txt", "wb") as out:
    out.write(("\ufeff" + "\r\n".join(texts) + "\r\n").encode("utf-16-le"))
EOF

if (exec 3<> "/dev/tcp/$CLOSED/25") 2> /dev/null; then
  echo "windows: something listens on $CLOSED:25, where the tests need a refused connection" >&2
  exit 1
fi
mkdir -p "$WORK/records"
# Port 25 needs root; sudo must not stop to ask for a password.
RELAY_SUDO=""; [ "$(id -u)" -ne 0 ] && RELAY_SUDO="sudo -n"
$RELAY_SUDO python3 "$ROOT/tests/windows/relay.py" --address "$RELAY" --record "$WORK/records" --idle-limit 300 \
  --life-limit 900 > "$WORK/relay.log" 2>&1 &
RELAY_PID=$!
for _ in $(seq 50); do
  grep -q listening "$WORK/relay.log" 2> /dev/null && break
  kill -0 "$RELAY_PID" 2> /dev/null || break
  sleep 0.2
done
if ! grep -q listening "$WORK/relay.log"; then
  echo "windows: the relay did not start on $RELAY:25:" >&2
  cat "$WORK/relay.log" >&2
  exit 1
fi

# The TLS peers make their certificates first (a few seconds).
tls_peers_started=$SECONDS
mkdir -p "$WORK/tls"
/usr/bin/python3 "$ROOT/tests/windows/tls_peers.py" --directory "$WORK/tls" --address "$TLS_PEERS" --idle-limit 300 \
  --life-limit 900 --user "$TLS_USER" --password "$TLS_PASSWORD" > "$WORK/tls-peers.log" 2>&1 &
TLS_PEERS_PID=$!
for _ in $(seq 150); do
  grep -q listening "$WORK/tls-peers.log" 2> /dev/null && break
  kill -0 "$TLS_PEERS_PID" 2> /dev/null || break
  sleep 0.2
done
if ! grep -q listening "$WORK/tls-peers.log"; then
  echo "windows: the TLS peers did not start on $TLS_PEERS:" >&2
  cat "$WORK/tls-peers.log" >&2
  exit 1
fi
echo "windows: the TLS peers listen on $TLS_PEERS and 127.0.0.1 ($((SECONDS - tls_peers_started)) s)"

windows_path() { winepath -w "$1" 2> /dev/null; }
OCX_W=$(windows_path "$OCX")
TEXT_W=$(windows_path "$FIXTURES/notes.txt")
BINARY_W=$(windows_path "$FIXTURES/blob.bin")
REGSVR32='C:\windows\syswow64\regsvr32.exe'
CSCRIPT='C:\windows\syswow64\cscript.exe'

failed=()
# step NAME COMMAND...: runs it with its output in a log, which is shown
# when the step fails.
step() {
  local name=$1
  shift
  local log="$WORK/$name.log" started=$SECONDS
  if "$@" > "$log" 2>&1; then
    echo "windows: ok   $name ($((SECONDS - started)) s)"
  else
    echo "windows: FAIL $name ($((SECONDS - started)) s)"
    tr -d '\r' < "$log" | grep -v '^ok ' | tail -n 60
    failed+=("$name")
  fi
}
host() { wine "$HOST" "$@" "ocx=$OCX_W" "text=$TEXT_W" "relay=$RELAY" "closed=$CLOSED"; }
# A script ends with its summary line; Wine's script host reports no error
# that stops a script, so a missing line is a failure too.
script() {
  local marker=$1
  shift
  local status=0
  wine "$CSCRIPT" //nologo "$@" > "$WORK/script.out" 2>&1 || status=$?
  tr -d '\r' < "$WORK/script.out"
  [ "$status" -eq 0 ] && grep -q "^$marker: .* 0 failures, complete$" <(tr -d '\r' < "$WORK/script.out")
}
scenarios_vbscript() {
  local status=0 kvs name
  mkdir -p "$WORK/scenarios"
  for kvs in "$ROOT"/tests/scenarios/*.kvs; do
    name=$(basename "$kvs" .kvs)
    python3 "$ROOT/tests/windows/scenario_to_vbs.py" "$kvs" "$WORK/scenarios/$name.vbs"
    wine "$CSCRIPT" //nologo "$(windows_path "$WORK/scenarios/$name.vbs")" 2> /dev/null | tr -d '\r' \
      > "$WORK/scenarios/$name.got" || true
    if grep -qx '<<end of scenario>>' "$WORK/scenarios/$name.got" &&
        grep -vx '<<end of scenario>>' "$WORK/scenarios/$name.got" | diff -u "${kvs%.kvs}.out" - ; then
      echo "ok   $name"
    else
      echo "FAIL $name (the script stops at a statement it could not run when the end mark is missing)"
      status=1
    fi
  done
  return $status
}
# The seam's tests, then the peer's word that the session's closing alert
# arrived. The system's store is tested with the test CA made a root of the
# prefix by a run of its own (the chain engine reads the store once in a
# process), and the CA taken out again.
tls_seam() {
  local ports group
  ports=$(awk '{printf "port.%s=%s ", $1, $2}' "$WORK/tls/ports.txt")
  for group in tls tls-root-add tls-root tls-root-remove; do
    # shellcheck disable=SC2086
    wine "$TLS_TEST" "$group" "address=$TLS_PEERS" "certificates=$(windows_path "$WORK/tls")" $ports || return 1
  done
  grep -q "^good: clean close$" "$WORK/tls-peers.log" || { echo "the peer saw no closing alert"; return 1; }
}
tls_port() { awk -v name="$1" '$1 == name { print $2 }' "$WORK/tls/ports.txt"; }
# korvex.exe sends through STARTTLS and TLS from the first byte, and exits
# with its TLS status for a certificate for another name. The last sends'
# password ends in an a-umlaut, a euro sign and an emoji (tls_peers.py's
# UTF8_SUFFIX), which the relay takes only as UTF-8, by PLAIN and by LOGIN:
# not in the ANSI code page.
cli_tls() {
  local password_file="$WORK/tls/password.txt" utf8_file="$WORK/tls/password-utf8.txt" peer option expected status file
  local mechanism
  printf '%s' "$TLS_PASSWORD" > "$password_file"
  printf '%s\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80' "$TLS_PASSWORD" > "$utf8_file"
  chmod 600 "$password_file" "$utf8_file"
  for peer in smtp-starttls:--starttls:0:password:PLAIN smtp-implicit:--tls:0:password:PLAIN \
              smtp-wrongname:--starttls:76:password:PLAIN smtp-implicit:--tls:0:password-utf8:PLAIN \
              smtp-implicit:--tls:0:password-utf8:LOGIN smtp-implicit:--tls:0:password:LOGIN; do
    IFS=: read -r peer option expected file mechanism <<< "$peer"
    status=0
    wine "$KORVEX_EXE" send --server localhost --port "$(tls_port "$peer")" "$option" --user "$TLS_USER" \
      --password-file "$(windows_path "$WORK/tls/$file.txt")" --auth "$mechanism" \
      --ca-file "$(windows_path "$WORK/tls/ca.pem")" --domain cli.korvex.test --from cli@korvex.test \
      --to anna@korvex.test --subject "cli $peer $file $mechanism" --body "over TLS" || status=$?
    echo "$peer $option $file $mechanism: exit $status"
    [ "$status" -eq "$expected" ] || return 1
  done
}
# A refusal before connecting names the property that the control names:
# a CR in --mailer is one in SourceMailer.
cli_refusal() {
  local status=0 out=$WORK/cli-refusal.out
  wine "$KORVEX_EXE" send --server-ip "$CLOSED" --mailer $'x\ry' --from cli@korvex.test --to anna@korvex.test \
    --body "never sent" > "$out" 2>&1 || status=$?
  tr -d '\r' < "$out"
  echo "exit $status"
  [ "$status" -eq 65 ] && grep -qF "a CR (carriage return) at character 2 of SourceMailer" "$out"
}
# SCRAM-SHA-256 from korvex.exe with a password that SASLprep normalises:
# "Gru" U+0308 "ß" U+00AD "e" U+2168 U+3000 U+FB01 in the file, and the
# server's "Grüße" U+2168 U+00A0 U+FB01; both become "GrüßeIX fi". The server
# ends after its one session.
cli_scram() {
  local certs="$WORK/scram-certs" out="$WORK/scram-server.out" file="$WORK/scram-password.txt" pid port status=0
  sh "$ROOT/tests/support/make_certificates.sh" "$certs"
  printf 'Gru\xcc\x88\xc3\x9f\xc2\xade\xe2\x85\xa8\xe3\x80\x80\xef\xac\x81' > "$file"
  chmod 600 "$file"
  /usr/bin/python3 "$ROOT/tests/tls/scram_server.py" "$certs" alice \
    "$(printf 'Gr\xc3\xbc\xc3\x9fe\xe2\x85\xa8\xc2\xa0\xef\xac\x81')" good 60 > "$out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q '^port ' "$out" 2> /dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^port //p' "$out")
  wine "$KORVEX_EXE" send --server localhost --port "$port" --starttls --user alice \
    --password-file "$(windows_path "$file")" --auth SCRAM-SHA-256 --ca-file "$(windows_path "$certs/ca.pem")" \
    --domain cli.korvex.test --from cli@korvex.test --to anna@korvex.test --subject "cli scram" \
    --body "signed in by SCRAM-SHA-256" || status=$?
  wait "$pid" || true
  cat "$out"
  echo "exit $status"
  [ "$status" -eq 0 ] && grep -qx "auth SCRAM-SHA-256 alice proof-ok" "$out" && grep -qx "message [0-9]*" "$out"
}
# KORVEX32.OCX refreshing its access token through WinHTTP and signing in by
# OAUTHBEARER: the token endpoints (rotating, and one whose certificate is
# for another name) and the relay that takes only their fresh token run on
# ephemeral ports of 127.0.0.1 with certificates of their own, and end by
# themselves. The endpoint with the wrong name must have received no secret.
oauth_wine() {
  local certs="$WORK/oauth-certs" name
  sh "$ROOT/tests/support/make_certificates.sh" "$certs"
  local relay_pid rotate_pid wrong_pid
  /usr/bin/python3 "$ROOT/tests/tls/fresh_token_server.py" "$certs" alice s3cret-Pa55 keep 2 90 \
    > "$WORK/oauth-relay.out" 2>&1 &
  relay_pid=$!
  # They stop at SIGTERM below, or by themselves after 90 idle seconds.
  /usr/bin/python3 "$ROOT/tests/support/token_endpoint.py" rotate "$certs" 90 > "$WORK/oauth-rotate.out" 2>&1 &
  rotate_pid=$!
  /usr/bin/python3 "$ROOT/tests/support/token_endpoint.py" wrong-cert "$certs" 90 > "$WORK/oauth-wrong.out" 2>&1 &
  wrong_pid=$!
  for name in relay rotate wrong; do
    for _ in $(seq 100); do grep -q '^port ' "$WORK/oauth-$name.out" 2> /dev/null && break; sleep 0.1; done
  done
  local relay_port rotate_port wrong_port status=0
  relay_port=$(sed -n 's/^port //p' "$WORK/oauth-relay.out")
  rotate_port=$(sed -n 's/^port //p' "$WORK/oauth-rotate.out")
  wrong_port=$(sed -n 's/^port //p' "$WORK/oauth-wrong.out")
  script oauth "$(windows_path "$ROOT/tests/windows/scripts/oauth_test.vbs")" "$(windows_path "$certs/ca.pem")" \
    "$relay_port" "$rotate_port" "$wrong_port" alice || status=1
  kill -TERM "$rotate_pid" "$wrong_pid" 2> /dev/null || true
  wait "$rotate_pid" "$wrong_pid" || true
  # The relay ends after its two sessions.
  wait "$relay_pid" || true
  echo "--- relay"; cat "$WORK/oauth-relay.out"
  echo "--- rotating endpoint"; cat "$WORK/oauth-rotate.out"
  echo "--- endpoint with another name"; cat "$WORK/oauth-wrong.out"
  grep -qx "auth OAUTHBEARER alice fresh" "$WORK/oauth-relay.out" || { echo "the relay took no fresh token"; status=1; }
  grep -qx "message [0-9]*" "$WORK/oauth-relay.out" || { echo "the relay got no message"; status=1; }
  grep -qx "request grant_type=refresh_token&refresh_token=1%2F%2Frefresh-Secret-0&client_id=client-1&client_secret=client-Secret-9" \
    "$WORK/oauth-rotate.out" || { echo "the endpoint got no refresh form"; status=1; }
  # WinHTTP has sent the request's headers when the certificate is checked;
  # the form, with the secrets, must never follow them.
  if grep -q 'Secret' "$WORK/oauth-wrong.out"; then echo "a secret went to an endpoint whose certificate was refused"; status=1; fi
  return "$status"
}
# Whoever presents a certificate chooses its names: korvex.exe shows their
# control characters as \xNN in its failure line, with -v and without, and
# no escape sequence reaches the terminal. The relay's certificate comes from
# a CA named with escape sequences: with the test CA as the CA file its
# issuer is unknown, with that CA its name is not the relay's.
cli_escapes() {
  local entry ca shown verbose status err=$WORK/cli-escapes.out
  for entry in "ca.pem|(issued by EVIL\\x1b[2J\\x1b]0;owned\\x07)" \
               "evilca.pem|the relay's certificate is for evil\\x1b[31m.example.net, not localhost"; do
    IFS='|' read -r ca shown <<< "$entry"
    for verbose in "" -v; do
      status=0
      # shellcheck disable=SC2086
      wine "$KORVEX_EXE" send --server localhost --port "$(tls_port smtp-evil)" --tls \
        --ca-file "$(windows_path "$WORK/tls/$ca")" --domain cli.korvex.test --from cli@korvex.test \
        --to anna@korvex.test --body "never sent" $verbose > "$err" 2>&1 || status=$?
      tr -d '\r' < "$err"
      echo "$ca ${verbose:-(quiet)}: exit $status"
      [ "$status" -eq 76 ] || return 1
      grep -qF "$shown" "$err" || { echo "no line shows: $shown"; return 1; }
      if LC_ALL=C grep -q $'[\x1b\x07]' "$err"; then
        echo "an escape sequence reached the terminal"
        return 1
      fi
    done
  done
}
scenarios_linux() {
  local status=0 kvs
  for kvs in "$ROOT"/tests/scenarios/*.kvs; do
    if (cd "$WORK" && "$KORVEX" run --quiet "$kvs") | diff -u "${kvs%.kvs}.out" - ; then
      echo "ok   $(basename "$kvs" .kvs)"
    else
      status=1
    fi
  done
  return $status
}

CORPUS_RELAY=127.0.0.113
CORPUS_SECRET='c0rpus-s3cret'
# corpus_run SIDE: every script of the corpus on one side ("wine" or
# "linux"), against a relay of its own; what each left is in $WORK/corpus/SIDE.
corpus_run() {
  local side=$1 dir=$WORK/corpus/$1 script name status before relay_pid
  local korvex_linux=$BUILD/apps/korvex/korvex fixtures=$WORK/corpus/fixtures
  mkdir -p "$dir/records" "$fixtures"
  cp "$FIXTURES/notes.txt" "$FIXTURES/blob.bin" "$fixtures/"
  printf 'not attached\r\n' > "$fixtures/skipped.doc"
  printf '%s\r\nsecond line\r\n' "$CORPUS_SECRET" > "$fixtures/secret.txt"
  $RELAY_SUDO python3 "$ROOT/tests/windows/relay.py" --address "$CORPUS_RELAY" --record "$dir/records" \
    --idle-limit 120 --life-limit 300 > "$dir/relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 50); do
    grep -q listening "$dir/relay.log" 2> /dev/null && break
    sleep 0.2
  done
  grep -q listening "$dir/relay.log" || { cat "$dir/relay.log"; kill "$relay_pid" 2> /dev/null; return 1; }
  for script in "$ROOT"/tests/windows/corpus/*.vbs; do
    name=$(basename "$script" .vbs)
    before=$(ls "$dir/records" | sort -V)
    status=0
    if [ "$side" = wine ]; then
      KORVEX_CORPUS_SECRET=$CORPUS_SECRET wine "$CSCRIPT" //nologo "$(windows_path "$script")" "$CORPUS_RELAY" \
        "$(windows_path "$fixtures")" > "$dir/$name.out" 2> /dev/null || status=$?
    else
      (cd "$WORK" && KORVEX_CORPUS_SECRET=$CORPUS_SECRET "$korvex_linux" run "$script" -- "$CORPUS_RELAY" "$fixtures") \
        > "$dir/$name.out" 2> "$dir/$name.err" || status=$?
    fi
    echo "$status" > "$dir/$name.status"
    sleep 0.3  # the relay writes a session's record once the client has gone
    comm -13 <(echo "$before") <(ls "$dir/records" | sort -V) | sed "s|^|$dir/records/|" > "$dir/$name.sessions"
  done
  { kill "$relay_pid" 2> /dev/null && wait "$relay_pid" 2> /dev/null; } || true
}
corpus_both() {
  if [ ! -x "$BUILD/apps/korvex/korvex" ]; then
    echo "the Linux korvex is not built in $BUILD: the corpus has nothing to compare with"
    return 1
  fi
  corpus_run wine && corpus_run linux && python3 "$ROOT/tests/windows/compare_corpus.py" "$ROOT/tests/windows/corpus" \
    "$WORK/corpus"
}

step platform wine "$PLATFORM_TEST" platform
step tls tls_seam
step registry-before host unregistered
step module host module persistence
step regsvr32 wine "$REGSVR32" /s "$OCX_W"
step registry-registered host registered
step vbscript script vbscript "$(windows_path "$ROOT/tests/windows/scripts/control_test.vbs")" "$RELAY" "$CLOSED" \
  "$TEXT_W" "$BINARY_W" "$(windows_path "$FIXTURES/texts.txt")"
step jscript script jscript "$(windows_path "$ROOT/tests/windows/scripts/control_test.js")" "$RELAY" "$TEXT_W" \
  "$BINARY_W"
step scenarios-vbscript scenarios_vbscript
step corpus corpus_both
step tls-vbscript script tls "$(windows_path "$ROOT/tests/windows/scripts/tls_test.vbs")" \
  "$(windows_path "$WORK/tls/ca.pem")" "$(tls_port smtp-starttls)" "$(tls_port smtp-implicit)" \
  "$(tls_port smtp-wrongname)" "$(tls_port smtp-inject-same)" "$(tls_port smtp-inject-later)" "$TLS_USER" \
  "$TLS_PASSWORD"
step oauth-vbscript oauth_wine
step events host events
# Over IPv6, in a private network: the Wine server of the prefix goes first,
# so that the namespace's own makes the sockets (reach_namespace.sh).
wineserver -k 2> /dev/null || true
wineserver -w 2> /dev/null || true
step reach unshare -mn bash "$ROOT/tests/windows/reach_namespace.sh" "$WORK" "$ROOT" "$HOST" "$OCX_W"
step cli-tls cli_tls
step cli-escapes cli_escapes
step cli-refusal cli_refusal
step cli-scram cli_scram
step limits wine "$TLS_TEST" limits "port.smtp-trickle-greeting=$(tls_port smtp-trickle-greeting)" \
  "port.smtp-trickle-auth=$(tls_port smtp-trickle-auth)" "ca-file=$(windows_path "$WORK/tls/ca.pem")"
step tls-events host tls-events "port.smtp-starttls=$(tls_port smtp-starttls)" \
  "port.smtp-implicit=$(tls_port smtp-implicit)" "tls-ca=$(windows_path "$WORK/tls/ca.pem")" "tls-user=$TLS_USER" \
  "tls-password=$TLS_PASSWORD"
# KORVEX32.OCX signs under Wine; the Linux verifiers read what its relay got.
DKIM_RELAY=127.0.0.115
dkim_wine() {
  local dir=$WORK/dkim relay_pid status=0
  mkdir -p "$dir/records"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2> /dev/null |
    openssl rsa -traditional -out "$dir/rsa1024.pem" 2> /dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$dir/rsa2048.pem" 2> /dev/null
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out "$dir/rsa4096.pem" 2> /dev/null
  openssl genpkey -algorithm ED25519 -out "$dir/ed25519.pem" 2> /dev/null
  $RELAY_SUDO python3 "$ROOT/tests/windows/relay.py" --address "$DKIM_RELAY" --record "$dir/records" --idle-limit 120 \
    --life-limit 300 > "$dir/relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 50); do
    grep -q listening "$dir/relay.log" 2> /dev/null && break
    sleep 0.2
  done
  script dkim "$(windows_path "$ROOT/tests/windows/scripts/dkim_test.vbs")" "$DKIM_RELAY" "$(windows_path "$dir")" \
    "$TEXT_W" || status=1
  { kill "$relay_pid" 2> /dev/null && wait "$relay_pid" 2> /dev/null; } || true
  /usr/bin/python3 "$ROOT/tests/windows/check_dkim.py" "$dir/records" "$dir" || status=1
  return $status
}
step dkim dkim_wine
# Kept sessions with Pipelining True, to relays of their own on port 25 of
# 127.0.0.118 (it lists neither extension), .119 (PIPELINING) and .120
# (PIPELINING and CHUNKING); check_pipelining.py reads the flights and the
# messages they recorded.
PIPE_RELAYS=(127.0.0.118:8BITMIME 127.0.0.119:PIPELINING 127.0.0.120:PIPELINING,CHUNKING)
pipelining_wine() {
  local dir=$WORK/pipelining entry address extensions status=0 pids=() records=() addresses=()
  for entry in "${PIPE_RELAYS[@]}"; do
    IFS=: read -r address extensions <<< "$entry"
    mkdir -p "$dir/$address"
    $RELAY_SUDO python3 "$ROOT/tests/windows/relay.py" --address "$address" --record "$dir/$address" \
      --ehlo "$extensions" --idle-limit 120 --life-limit 300 > "$dir/$address.log" 2>&1 &
    pids+=($!)
    records+=("$dir/$address")
    addresses+=("$address")
  done
  for address in "${addresses[@]}"; do
    for _ in $(seq 50); do
      grep -q listening "$dir/$address.log" 2> /dev/null && break
      sleep 0.2
    done
  done
  script pipelining "$(windows_path "$ROOT/tests/windows/scripts/pipelining_test.vbs")" "${addresses[@]}" "$TEXT_W" ||
    status=1
  sleep 0.3  # a relay writes a session's record once the client has gone
  { kill "${pids[@]}" 2> /dev/null && wait "${pids[@]}" 2> /dev/null; } || true
  python3 "$ROOT/tests/windows/check_pipelining.py" "$FIXTURES/notes.txt" "${records[@]}" || status=1
  return $status
}
step pipelining pipelining_wine
# korvex.exe send --batch: five lines over one kept, pipelined session to a
# relay of its own on 127.0.0.121 (PIPELINING and CHUNKING), one refused at a
# recipient and one without any; check_batch.py reads the report lines, the
# exit status and the session.
BATCH_RELAY=127.0.0.121
cli_batch() {
  local dir=$WORK/batch relay_pid status=0
  mkdir -p "$dir/records"
  $RELAY_SUDO python3 "$ROOT/tests/windows/relay.py" --address "$BATCH_RELAY" --record "$dir/records" \
    --ehlo PIPELINING,CHUNKING --idle-limit 120 --life-limit 300 > "$dir/relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 50); do grep -q listening "$dir/relay.log" 2> /dev/null && break; sleep 0.2; done
  python3 "$ROOT/tests/windows/check_batch.py" --write "$dir/list.jsonl" "$TEXT_W"
  wine "$KORVEX_EXE" send --server-ip "$BATCH_RELAY" --domain batch.korvex.test --from batch@korvex.test \
    --body "From the batch." --batch "$(windows_path "$dir/list.jsonl")" > "$dir/out" 2> "$dir/err" || status=$?
  sleep 0.3  # a relay writes a session's record once the client has gone
  { kill "$relay_pid" 2> /dev/null && wait "$relay_pid" 2> /dev/null; } || true
  python3 "$ROOT/tests/windows/check_batch.py" "$dir/out" "$dir/err" "$status" "$dir/records" "$FIXTURES/notes.txt"
}
step cli-batch cli_batch
step regsvr32-unregister wine "$REGSVR32" /u /s "$OCX_W"
step registry-after host unregistered
step regsvr32-unregister-again wine "$REGSVR32" /u /s "$OCX_W"

# The Windows archive: its files, and its commands that register and
# unregister the module beside them.
ARCHIVE=$WORK/archive/korvex-$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$WIN_BUILD/CMakeCache.txt")-win32
unpack_archive() {
  (cd "$WIN_BUILD" && cpack -G ZIP -B "$WORK/archive") || return 1
  python3 -m zipfile -e "$ARCHIVE.zip" "$WORK/archive" || return 1
  local file status=0
  for file in KORVEX32.OCX korvex.exe README.txt register.cmd unregister.cmd; do
    [ -s "$ARCHIVE/$file" ] && echo "the archive holds $file" || { echo "the archive lacks $file"; status=1; }
  done
  [ "$(find "$ARCHIVE" -type f | wc -l)" -eq 5 ] || { echo "the archive holds more:"; find "$ARCHIVE" -type f; status=1; }
  return $status
}
archive_host() {
  wine "$HOST" "$1" "ocx=$(windows_path "$ARCHIVE/KORVEX32.OCX")" "text=$TEXT_W" "relay=$RELAY" "closed=$CLOSED"
}
step archive unpack_archive
step archive-version bash -c "wine '$ARCHIVE/korvex.exe' --version | tr -d '\r' | tee /dev/stderr | grep -q '^korvex '"
step archive-register wine cmd /c "$(windows_path "$ARCHIVE/register.cmd")" /s
step archive-registry-registered archive_host registered
step archive-unregister wine cmd /c "$(windows_path "$ARCHIVE/unregister.cmd")" /s
step archive-registry-after host unregistered

# Last of the Wine steps: each zone needs a Wine server of its own.
ZONE_RELAY=127.0.0.116
ZONES=(Europe/Berlin Asia/Kolkata America/St_Johns Asia/Kathmandu UTC)
date_zones() {
  local dir=$WORK/zones relay_pid status=0 zone first exe
  mkdir -p "$dir/records"
  $RELAY_SUDO python3 "$ROOT/tests/windows/relay.py" --address "$ZONE_RELAY" --record "$dir/records" --idle-limit 120 \
    --life-limit 300 > "$dir/relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 50); do
    grep -q listening "$dir/relay.log" 2> /dev/null && break
    sleep 0.2
  done
  exe=$(windows_path "$KORVEX_EXE")
  first=$(date +%s)
  for zone in "${ZONES[@]}"; do
    wineserver -k 2> /dev/null || true
    wineserver -w 2> /dev/null || true
    echo "korvex.exe send in $zone"
    TZ=$zone wine cmd /c "set TZ=&& $exe send --server-ip $ZONE_RELAY --from zone@korvex.test --to anna@korvex.test \
--subject zone-$zone --body x" || status=1
  done
  { kill "$relay_pid" 2> /dev/null && wait "$relay_pid" 2> /dev/null; } || true
  /usr/bin/python3 "$ROOT/tests/windows/check_zones.py" "$dir/records" "$first" "$(date +%s)" "${ZONES[@]}" || status=1
  return $status
}
step date-zones date_zones

kill "$RELAY_PID" 2> /dev/null && wait "$RELAY_PID" 2> /dev/null || true
RELAY_PID=""
step tls-sessions /usr/bin/python3 "$ROOT/tests/windows/check_tls_sessions.py" "$WORK/tls"
step relay-records python3 "$ROOT/tests/windows/check_sends.py" "$WORK/records" "$FIXTURES/notes.txt" "$FIXTURES/blob.bin"

KORVEX=$BUILD/apps/korvex/korvex
if [ -x "$KORVEX" ]; then
  step scenarios-linux scenarios_linux
else
  echo "windows: the Linux side of the scenarios is skipped: $KORVEX is not built"
fi

if [ ${#failed[@]} -gt 0 ]; then
  keep_work=1
  echo "windows: failed: ${failed[*]} (logs in $WORK)" >&2
  exit 1
fi
echo "windows: all passed"
