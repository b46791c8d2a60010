#!/usr/bin/env bash
# KORVEX32.OCX over IPv6 under Wine, run by tests/stages/windows.sh inside
# `unshare -mn`: a network and mount namespace of its own, with ::1 and the
# documentation addresses 2001:db8::30 and 192.0.2.30 on lo, a hosts file
# that names the last two dual.test ("hosts: files" only), a relay
# (relay.py) on port 25 of each, and a Wine server of its own, so that the
# sockets are made in this namespace. Then the host test's "reach" group,
# and the relays' records: each address got the sends meant for it.
#   reach_namespace.sh WORK ROOT HOST_EXE OCX_W
set -euo pipefail
WORK=$1 ROOT=$2 HOST=$3 OCX_W=$4
mount --make-rprivate /
ip link set lo up
ip -6 addr add 2001:db8::30/128 dev lo nodad
ip addr add 192.0.2.30/32 dev lo
printf '127.0.0.1 localhost\n2001:db8::30 dual.test\n192.0.2.30 dual.test\n' > "$WORK/reach-hosts"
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
for address in ::1 2001:db8::30 192.0.2.30; do
  python3 "$ROOT/tests/windows/relay.py" --address "$address" --record "$WORK/reach-records/$address" \
    --idle-limit 60 --life-limit 180 > "$WORK/reach-relay-$address.log" 2>&1 &
  pids+=($!)
done
for address in ::1 2001:db8::30 192.0.2.30; do
  for _ in $(seq 50); do grep -q listening "$WORK/reach-relay-$address.log" 2> /dev/null && break; sleep 0.1; done
  grep -q listening "$WORK/reach-relay-$address.log" || { cat "$WORK/reach-relay-$address.log"; exit 1; }
done

wine "$HOST" reach "ocx=$OCX_W"
stop
pids=()
# ::1 took the send by literal, 2001:db8::30 the two by name with IPv6 first
# and pinned, 192.0.2.30 the one pinned to IPv4.
status=0
for expected in ::1:1 2001:db8::30:2 192.0.2.30:1; do
  address=${expected%:*} count=${expected##*:}
  got=$(find "$WORK/reach-records/$address" -name 'session-*.json' 2> /dev/null | wc -l)
  echo "relay $address: $got sessions (expected $count)"
  [ "$got" -eq "$count" ] || status=1
done
exit $status
