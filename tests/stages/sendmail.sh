#!/usr/bin/env bash
# Sendmail mode against a real mail server. Starts a private Postfix
# instance (tests/support/postfix_instance.sh) on 127.0.0.1 port 25 that
# delivers korvex.test into the Maildir of a system user made for it, and
# sends through `korvex sendmail`:
#   - a message from mutt (set sendmail="korvex sendmail ..."), its Bcc
#     line written by mutt;
#   - a patch from git send-email (--sendmail-cmd);
#   - a report piped into mail(1) of bsd-mailx, as cron jobs send one;
#   - a message from mutt through an account whose DKIM keys sign it, each
#     copy as delivered verified by dkimpy and OpenDKIM
#     (tests/support/dkim_verify.py, the public key given without DNS);
#   - a message of 200 MB from a file, at a peak resident size far below it,
#     with its size declared to the relay (SIZE) first; through a pipe; and
#     through a pipe signed with DKIM;
#   - a message whose From and To lines are beyond US-ASCII, with --smtputf8:
#     ErrorNo 12903 after EHLO while SMTPUTF8 is off, then, once it is on,
#     delivered with its envelope in UTF-8 (MAIL FROM:<...> SMTPUTF8).
# Each must reach every recipient, Bcc ones included, without a Bcc line and
# with its body intact (tests/support/check_maildir.py). The instance stops
# when the stage ends, however it ends.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}
KORVEX=$BUILD/apps/korvex/korvex
CHECK=$ROOT/tests/support/check_maildir.py
MAILUSER=korvexmail
DOMAIN=korvex.test
# The bound on korvex's peak resident size while it sends 200 MB.
RSS_LIMIT_KB=$((48 * 1024))

if [ ! -x "$KORVEX" ]; then
  echo "sendmail: $KORVEX is missing; build it first" >&2
  exit 1
fi
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
missing=()
for tool in /usr/sbin/postfix /usr/bin/mutt /usr/lib/git-core/git-send-email /usr/bin/bsd-mailx /usr/bin/time \
  /usr/sbin/opendkim /usr/bin/openssl; do
  [ -x "$tool" ] || missing+=("$tool")
done
/usr/bin/python3 -c 'import dkim' 2> /dev/null || missing+=("python3-dkim")
if [ ${#missing[@]} -gt 0 ]; then
  # A stage that cannot run fails: CI has every package of sendmail.packages.
  echo "sendmail: missing ${missing[*]} (packages: $(cat "$ROOT/tests/stages/sendmail.packages"))" >&2
  exit 1
fi
# shellcheck source=../support/postfix_instance.sh
. "$ROOT/tests/support/postfix_instance.sh"
require_free_ports sendmail 25

prepare_mail_user
make_instance sendmail
write_main_cf
cat >> "$CONF/main.cf" <<CONF
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = reject_unauth_destination
recipient_delimiter = +
message_size_limit = 314572800
debug_peer_list = 127.0.0.1
CONF
no_chroot
start_postfix sendmail 25
echo "sendmail: $(postconf -c "$CONF" -h mail_version) on 127.0.0.1:25, delivering $DOMAIN into $MAILDIR"

RELAY=(--server-ip 127.0.0.1 --domain client.$DOMAIN)
TO=$MAILUSER+to@$DOMAIN
CC=$MAILUSER+cc@$DOMAIN
BCC=$MAILUSER+bcc@$DOMAIN
export HOME=$WORK/home
mkdir -p "$HOME"
# A body that a careless sender breaks: a lone dot, lines that begin with
# dots and with "From ", and UTF-8.
BODY=$WORK/body.txt
printf 'Hello,\n.\n..two dots\nFrom the start of a line\ncaf\xc3\xa9 \xe2\x9c\x93\n\n-- \nsent by a test\n' > "$BODY"

echo "sendmail: mutt, with set sendmail=\"korvex sendmail ...\""
cat > "$WORK/muttrc" <<RC
set sendmail="$KORVEX sendmail ${RELAY[*]}"
set from="Mutt User <$MAILUSER+mutt@$DOMAIN>"
set use_from=yes
set write_bcc=yes
set record=""
set copy=no
set charset="utf-8"
set send_charset="utf-8"
RC
mutt -n -F "$WORK/muttrc" -s "from mutt" -c "$CC" -b "$BCC" -- "$TO" < "$BODY"
"$CHECK" "$MAILDIR" "from mutt" "$BODY" "$TO" "$CC" "$BCC"

echo "sendmail: git send-email, with --sendmail-cmd=\"korvex sendmail ...\""
REPO=$WORK/repo
git init -q "$REPO"
cp "$BODY" "$REPO/notes.txt"
git -C "$REPO" add notes.txt
git -C "$REPO" -c user.name="Git User" -c user.email="$MAILUSER+git@$DOMAIN" commit -q -m "Notes with dots"
git -C "$REPO" format-patch -q -1 -o "$WORK/patches"
git -C "$REPO" -c user.name="Git User" -c user.email="$MAILUSER+git@$DOMAIN" send-email --quiet --confirm=never \
  --suppress-cc=all --no-thread --to="$TO" --cc="$CC" --bcc="$BCC" \
  --sendmail-cmd="$KORVEX sendmail ${RELAY[*]}" "$WORK"/patches/*.patch > /dev/null
# The body of the mail is the patch as format-patch wrote it, from its first empty line.
sed '1,/^$/d' "$WORK"/patches/*.patch > "$WORK/patch-body.txt"
"$CHECK" "$MAILDIR" "[PATCH] Notes with dots" "$WORK/patch-body.txt" "$TO" "$CC" "$BCC"

echo "sendmail: mail -s of bsd-mailx, its sendmail a script that runs korvex sendmail"
mkdir -p "$WORK/bin"
cat > "$WORK/bin/korvex-relay" <<SCRIPT
#!/bin/sh
exec "$KORVEX" sendmail ${RELAY[*]} -f "cron@$DOMAIN" "\$@"
SCRIPT
chmod +x "$WORK/bin/korvex-relay"
printf 'set sendmail=%s\n' "$WORK/bin/korvex-relay" > "$WORK/mailrc"
MAILRC=$WORK/mailrc bsd-mailx -s "cron report" -c "$CC" -b "$BCC" "$TO" < "$BODY"
"$CHECK" "$MAILDIR" "cron report" "$BODY" "$TO" "$CC" "$BCC"

echo "sendmail: mutt through the account that its From line picks, which signs with DKIM"
CONFIG_HOME=$HOME/.config
mkdir -p "$CONFIG_HOME/korvex"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$CONFIG_HOME/korvex/mail.pem" 2> /dev/null
cat > "$CONFIG_HOME/korvex/config" <<CONF
account signed
  server-ip 127.0.0.1
  domain client.$DOMAIN
  from $MAILUSER+signed@$DOMAIN
  dkim-domain $DOMAIN
  dkim-selector mail
  dkim-key mail.pem
CONF
chmod 600 "$CONFIG_HOME/korvex/config"
sed -e "s|^set sendmail=.*|set sendmail=\"$KORVEX sendmail\"|" \
  -e "s|^set from=.*|set from=\"Signed User <$MAILUSER+signed@$DOMAIN>\"|" "$WORK/muttrc" > "$WORK/muttrc-signed"
XDG_CONFIG_HOME=$CONFIG_HOME mutt -n -F "$WORK/muttrc-signed" -s "signed from mutt" -c "$CC" -b "$BCC" -- "$TO" < "$BODY"
"$CHECK" "$MAILDIR" "signed from mutt" "$BODY" "$TO" "$CC" "$BCC"
/usr/bin/python3 - "$MAILDIR" "$CONFIG_HOME/korvex/mail.pem" "$WORK/dkim" "$ROOT/tests/support/dkim_verify.py" <<'PY'
import base64, json, os, subprocess, sys
maildir, key, work, verify = sys.argv[1:5]
os.makedirs(work, exist_ok=True)
der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], capture_output=True, check=True).stdout
keys = {"mail._domainkey.korvex.test": "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode()}
entries = []
for name in sorted(os.listdir(os.path.join(maildir, "new"))):
    with open(os.path.join(maildir, "new", name), "rb") as f:
        data = f.read()
    if b"\nSubject: signed from mutt\n" not in data.split(b"\n\n", 1)[0] + b"\n":
        continue
    # As a relay receives it: CR LF, and leading dots doubled, which the
    # verifier's reader takes away again.
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    wire = b"".join((b"." + line if line.startswith(b".") else line) + b"\r\n" for line in lines)
    for label, content, expect in [("as delivered", wire, "pass"),
                                   ("a body byte changed", wire.replace(b"Hello,", b"Hallo,", 1), "fail")]:
        path = os.path.join(work, "%d.eml" % len(entries))
        with open(path, "wb") as out:
            out.write(content)
        entries.append({"name": "%s %s" % (name[:12], label), "path": path, "expect": expect})
if len(entries) != 6:
    sys.exit("sendmail: FAIL %d signed copies found, not 3" % (len(entries) // 2))
manifest = os.path.join(work, "manifest.json")
with open(manifest, "w") as out:
    json.dump({"keys": keys, "messages": entries}, out)
run = subprocess.run(["/usr/bin/python3", verify, manifest], capture_output=True, text=True)
if "problems 0" not in run.stdout:
    sys.exit("sendmail: FAIL the signed copies:\n" + run.stdout + run.stderr)
print("ok   signed from mutt: each copy verifies with dkimpy and OpenDKIM, and fails once changed")
PY

echo "sendmail: a message of 200 MB from a file, at flat memory"
BIG=$WORK/big.eml
/usr/bin/python3 - "$BIG" "$TO" "$BCC" <<'PY'
import sys
path, to, bcc = sys.argv[1:4]
line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/0123456789ab\n"
with open(path, "wb") as f:
    f.write(b"From: Big Sender <big@korvex.test>\nTo: %s\nBcc: %s\nSubject: two hundred megabytes\n\n"
            % (to.encode(), bcc.encode()))
    block = b"".join((b"." if i % 1000 == 0 else b"") + line for i in range(10000))
    while f.tell() < 200 * 1024 * 1024:
        f.write(block)
PY
# Peak resident size and wall time of one korvex run, as time(1) reports them.
measured() {
  local what=$1
  shift
  "/usr/bin/time" -v -o "$WORK/time.txt" "$@"
  local rss seconds
  rss=$(sed -n 's/^.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
  seconds=$(sed -n 's/^.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt")
  echo "sendmail: $what: $(stat -c %s "$BIG") bytes in $seconds, peak resident size $rss kB"
  if [ "$rss" -gt "$RSS_LIMIT_KB" ]; then
    echo "sendmail: FAIL $what: the peak resident size $rss kB is beyond $RSS_LIMIT_KB kB" >&2
    exit 1
  fi
}
# From the file itself (read twice: the size first), in a session with
# EHLO (a delivery receipt asks for one), so that MAIL FROM declares SIZE.
measured "from a file" "$KORVEX" sendmail -t --delivery-receipt "${RELAY[@]}" < "$BIG"
# The exact size is checked at a scripted relay (tests/control); here that
# Postfix was told one of nine digits.
grep -Eq "MAIL FROM:<big@korvex.test> SIZE=[0-9]{9} " "$WORK/maillog" || {
  echo "sendmail: FAIL MAIL FROM of the large message declared no SIZE:" >&2
  grep -o "MAIL FROM:<big@korvex.test>.*" "$WORK/maillog" >&2 || true
  exit 1
}
# Through a pipe, read once, to the recipient given alone.
measured "through a pipe" sh -c 'cat "$7" | "$1" sendmail "$2" "$3" "$4" "$5" "$6"' sh "$KORVEX" "${RELAY[@]}" "$TO" "$BIG"
# Signed through a pipe: the body is kept in a temporary file for the
# second reading, and memory stays as flat.
measured "through a pipe, signed with DKIM" sh -c 'cat "$7" | "$1" sendmail "$2" "$3" "$4" "$5" "$6" --dkim-domain "$8" --dkim-selector mail --dkim-key "$9"' \
  sh "$KORVEX" "${RELAY[@]}" "$TO" "$BIG" "$DOMAIN" "$CONFIG_HOME/korvex/mail.pem"
# Delivered whole: the body's digest at each recipient is the file's.
/usr/bin/python3 - "$MAILDIR" "$BIG" "$TO" "$BCC" "$TO" "$TO" <<'PY'
import hashlib, os, sys, time
maildir, source, *recipients = sys.argv[1:]

def body_digest(path, skip_postfix_lines=False):
    digest = hashlib.sha256()
    bcc = False
    original_to = None
    with open(path, "rb") as f:
        for line in f:
            if line in (b"\n", b"\r\n"):
                break
            if line.lower().startswith(b"bcc:"):
                bcc = True
            if line.startswith(b"X-Original-To: "):
                original_to = line[15:].strip().decode()
            if line.startswith(b"DKIM-Signature: "):
                signed.append(path)
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest(), bcc, original_to

signed = []
expected, _, _ = body_digest(source)
deadline = time.time() + 120
while True:
    found = {}
    new = os.path.join(maildir, "new")
    for name in os.listdir(new):
        path = os.path.join(new, name)
        if os.path.getsize(path) > 100 * 1024 * 1024:
            found[name] = path
    if len(found) >= len(recipients) or time.time() > deadline:
        break
    time.sleep(0.5)
reached = []
for path in found.values():
    digest, bcc, original_to = body_digest(path)
    if digest != expected:
        sys.exit("sendmail: FAIL the large message reached %s changed" % original_to)
    if bcc:
        sys.exit("sendmail: FAIL the large message reached %s with a Bcc line" % original_to)
    reached.append(original_to)
if sorted(reached) != sorted(recipients):
    sys.exit("sendmail: FAIL the large message reached %s, not %s" % (sorted(reached), sorted(recipients)))
if len(signed) != 1:
    sys.exit("sendmail: FAIL %d copies of the large message carry a DKIM-Signature, not 1" % len(signed))
print("ok   two hundred megabytes: delivered intact to %s, no Bcc line, one copy signed" % ", ".join(sorted(reached)))
PY
echo "sendmail: international addresses from the header, smtputf8_enable = no"
INTL=$WORK/international.eml
printf 'From: J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbccher.%s>\nTo: \xe7\x94\xa8\xe6\x88\xb7@%s\nSubject: international\n\ncaf\xc3\xa9 \xe2\x9c\x93\n' \
  "$DOMAIN" "$DOMAIN" > "$INTL"
status=0
"$KORVEX" sendmail --smtputf8 -t "${RELAY[@]}" < "$INTL" 2> "$WORK/intl.err" || status=$?
if [ "$status" -ne 69 ] || ! grep -q "the relay does not list SMTPUTF8, so it cannot take the address j.*(ErrorNo 12903)" "$WORK/intl.err"; then
  echo "sendmail: FAIL without SMTPUTF8 at the relay: exit $status, not 69 with 12903:" >&2
  cat "$WORK/intl.err" >&2
  exit 1
fi
echo "ok   refused by a relay without SMTPUTF8: $(cat "$WORK/intl.err")"
postconf -c "$CONF" -e smtputf8_enable=yes "mydestination = $DOMAIN, bücher.$DOMAIN" \
  "virtual_alias_maps = inline:{ 用户@$DOMAIN=$TO }"
reload_until_smtputf8_offered sendmail
echo "sendmail: international addresses from the header, smtputf8_enable = yes"
"$KORVEX" sendmail --smtputf8 -t "${RELAY[@]}" < "$INTL"
grep -Eq "MAIL FROM:<jörg@bücher.$DOMAIN>( SIZE=[0-9]+)? SMTPUTF8 BODY=8BITMIME" "$WORK/maillog" || {
  echo "sendmail: FAIL MAIL FROM did not carry the address in UTF-8 with SMTPUTF8:" >&2
  grep -o "MAIL FROM:<j.*" "$WORK/maillog" >&2 || true
  exit 1
}
# Read back with the email package's SMTPUTF8 policy: the envelope (Return-
# Path, X-Original-To) and the From and To lines in UTF-8, the body intact.
/usr/bin/python3 - "$MAILDIR" "$DOMAIN" <<'PY'
import email, email.policy, os, sys, time
maildir, domain = sys.argv[1:3]
sender, recipient = "jörg@bücher." + domain, "用户@" + domain
deadline = time.time() + 30
found = None
while found is None and time.time() < deadline:
    for name in sorted(os.listdir(os.path.join(maildir, "new"))):
        with open(os.path.join(maildir, "new", name), "rb") as f:
            # The header in UTF-8 (RFC 6532), read as text.
            message = email.message_from_string(f.read().decode("utf-8", "replace"), policy=email.policy.SMTPUTF8)
        if message["Subject"] == "international":
            found = message
    time.sleep(0.2)
if found is None:
    sys.exit("sendmail: FAIL the international message did not arrive")
checks = {
    "Return-Path": (str(found["Return-Path"]), "<%s>" % sender),
    "X-Original-To": (str(found["X-Original-To"]), recipient),
    "From": (found["From"].addresses[0].addr_spec, sender),
    "To": (found["To"].addresses[0].addr_spec, recipient),
    "body": (found.get_payload().replace("\r\n", "\n").rstrip("\n"), "café ✓"),
}
for what, (got, expected) in checks.items():
    if got != expected:
        sys.exit("sendmail: FAIL the international message's %s is %r, not %r" % (what, got, expected))
print("ok   international: delivered with SMTPUTF8, envelope and header lines in UTF-8")
PY
echo "sendmail: all passed"
