#!/usr/bin/env bash
# KORVEX32.OCX over IPv6 under Wine, run by tests/stages/windows.sh inside
# `unshare -mn`: a network and mount namespace of its own, with ::1 and
# documentation addresses on lo, a hosts file ("hosts: files" only) that
# names 2001:db8::30 and 192.0.2.30 dual.test, ::1 alone v6only.test,
# 2001:db8::25 and 192.0.2.25 blackhole.test (nftables swallows the SYNs to
# the first), 2001:db8::65 (nothing listens: refused) and 127.0.0.65
# (nftables answers host-unreachable) failing.test, and 192.0.2.30 also
# xn--rlay-bpa.test (the A-label of r\u00e9lay.test); a relay (relay.py) on
# port 25 of ::1, 2001:db8::30, 192.0.2.30 and 192.0.2.25, and on 192.0.2.38
# one whose EHLO lists 8BITMIME and SMTPUTF8, and on a port of 192.0.2.39
# aiosmtpd listing SMTPUTF8 without 8BITMIME (smtputf8_relay.py of the
# reliability tests, Debian's python3-aiosmtpd); and a Wine server of its own,
# so that the sockets are made in this namespace. Then the host test's
# "reach" group, and the relays' records: each address got the sends meant
# for it, and the send of Smtputf8 went in UTF-8.
#   reach_namespace.sh WORK ROOT HOST_EXE OCX_W
set -euo pipefail
WORK=$1 ROOT=$2 HOST=$3 OCX_W=$4
mount --make-rprivate /
ip link set lo up
for address in 2001:db8::30 2001:db8::25 2001:db8::65; do ip -6 addr add "$address/128" dev lo nodad; done
for address in 192.0.2.30 192.0.2.25 192.0.2.38 192.0.2.39; do ip addr add "$address/32" dev lo; done
nft -f - <<'EOF'
table inet reach {
  counter swallowed { }
  chain out {
    type filter hook output priority 0; policy accept;
    ip6 daddr 2001:db8::25 tcp dport 25 tcp flags syn counter name swallowed drop
    ip daddr 127.0.0.65 tcp dport 25 reject with icmp type host-unreachable
  }
}
EOF
printf '%s\n' '127.0.0.1 localhost' '2001:db8::30 dual.test' '192.0.2.30 dual.test' '::1 v6only.test' \
  '2001:db8::25 blackhole.test' '192.0.2.25 blackhole.test' '2001:db8::65 failing.test' '127.0.0.65 failing.test' \
  '192.0.2.30 xn--rlay-bpa.test' > "$WORK/reach-hosts"
printf 'hosts: files\n' > "$WORK/reach-nsswitch.conf"
mount --bind "$WORK/reach-hosts" /etc/hosts
mount --bind "$WORK/reach-nsswitch.conf" /etc/nsswitch.conf

pids=()
stop() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null && wait "$pid" 2> /dev/null || true; done
  wineserver -k 2> /dev/null || true
}
trap stop EXIT
RELAYS=(::1 2001:db8::30 192.0.2.30 192.0.2.25 192.0.2.38)
for address in "${RELAYS[@]}"; do
  extensions=""
  [ "$address" = 192.0.2.38 ] && extensions=8BITMIME,SMTPUTF8
  python3 "$ROOT/tests/windows/relay.py" --address "$address" --record "$WORK/reach-records/$address" \
    --ehlo "$extensions" --idle-limit 60 --life-limit 180 > "$WORK/reach-relay-$address.log" 2>&1 &
  pids+=($!)
done
for address in "${RELAYS[@]}"; do
  for _ in $(seq 50); do grep -q listening "$WORK/reach-relay-$address.log" 2> /dev/null && break; sleep 0.1; done
  grep -q listening "$WORK/reach-relay-$address.log" || { cat "$WORK/reach-relay-$address.log"; exit 1; }
done
/usr/bin/python3 "$ROOT/tests/reliability/smtputf8_relay.py" 192.0.2.39 1 60 > "$WORK/reach-utf8-relay.log" 2>&1 &
utf8_relay=$!
pids+=("$utf8_relay")
for _ in $(seq 50); do grep -q '^port ' "$WORK/reach-utf8-relay.log" 2> /dev/null && break; sleep 0.1; done
utf8_port=$(sed -n 's/^port //p' "$WORK/reach-utf8-relay.log")
[ -n "$utf8_port" ] || { cat "$WORK/reach-utf8-relay.log"; exit 1; }

wine "$HOST" reach "ocx=$OCX_W" "utf8-relay-port=$utf8_port"
# The aiosmtpd relay ends once the session of its one message has ended.
wait "$utf8_relay" || true
stop
pids=()
# ::1 took the sends by literal and by v6only.test, the two of Smtputf8
# (one ended after EHLO) and the one of SendMessageFile with Smtputf8 (ended
# after EHLO), 2001:db8::30 the two by name with IPv6 first and
# pinned, 192.0.2.30 the one pinned to IPv4 and the one by a name beyond
# US-ASCII, 192.0.2.25 the one by
# blackhole.test, whose IPv6 SYNs were swallowed, and 192.0.2.38 the one of
# Smtputf8 in UTF-8.
status=0
swallowed=$(nft list counter inet reach swallowed | sed -n 's/.*packets \([0-9]*\).*/\1/p')
echo "SYNs swallowed for 2001:db8::25: $swallowed"
[ "${swallowed:-0}" -ge 1 ] || status=1
for expected in ::1:5 2001:db8::30:2 192.0.2.30:2 192.0.2.25:1 192.0.2.38:1; do
  address=${expected%:*} count=${expected##*:}
  got=$(find "$WORK/reach-records/$address" -name 'session-*.json' 2> /dev/null | wc -l)
  echo "relay $address: $got sessions (expected $count)"
  [ "$got" -eq "$count" ] || status=1
done
# The record holds the bytes as ISO-8859-1 text: as UTF-8 again, the
# envelope and the header lines carry the addresses whole.
python3 - "$WORK/reach-records/192.0.2.38" <<'EOF' || status=1
import glob, json, sys
[path] = glob.glob(sys.argv[1] + "/session-*.json")
record = json.load(open(path, encoding="utf-8"))
commands = [c.encode("latin-1").decode("utf-8") for c in record["commands"]]
content = "\r\n" + record["messages"][0].encode("latin-1").decode("utf-8")
expected = ["EHLO host.korvex.test", "MAIL FROM:<jörg@bücher.example> SMTPUTF8 BODY=8BITMIME",
            "RCPT TO:<用户@例子.广告>", "DATA", "QUIT"]
print("Smtputf8 session:", commands)
ok = commands == expected and "\r\nFrom: jörg@bücher.example (=?" in content \
    and "\r\nTo: 用户@例子.广告\r\n" in content
if not ok:
    print("expected", expected, "and the addresses in From and To; content:", content[:400])
sys.exit(0 if ok else 1)
EOF
# aiosmtpd, without 8BITMIME: SMTPUTF8 and no BODY, and the addresses, the
# subject and the body as its email package read them.
echo "aiosmtpd relay without 8BITMIME:"
sed 's/^/  /' "$WORK/reach-utf8-relay.log"
text='Grüße € 日本'
for line in 'mail from jörg@bücher.example SIZE=[0-9]+ SMTPUTF8' 'rcpt to 用户@例子\.广告' \
  'from jörg@bücher\.example' 'to 用户@例子\.广告' "subject $text" "body $text"; do
  grep -Eqx "$line" "$WORK/reach-utf8-relay.log" || { echo "no line $line"; status=1; }
done
exit $status
