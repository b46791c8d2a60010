#!/usr/bin/env bash
# Real mail servers. Starts a private Postfix instance of its own (its own
# configuration, queue and log under a temporary directory) that listens on
# 127.0.0.1 port 25 only, relays nothing and delivers the local domain
# korvex.test into the Maildir of a system user made for it; runs the
# end-to-end delivery test and the strict-server test against it with the
# real servers required; stops the instance when it ends, however it ends.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}
TESTS=$BUILD/tests/reliability/korvex_reliability_tests
MAILUSER=korvexmail
DOMAIN=korvex.test

if [ ! -x "$TESTS" ]; then
  echo "postfix: $TESTS is missing; build the tests first" >&2
  exit 1
fi
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
# shellcheck source=../support/postfix_instance.sh
. "$ROOT/tests/support/postfix_instance.sh"
if [ ! -x /usr/sbin/postfix ]; then
  # Run on its own, without the test command's install: the same package,
  # told not to configure a system instance of its own.
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq postfix python3-aiosmtpd > /dev/null
fi
require_free_ports postfix 25

prepare_mail_user

WORK=$(mktemp -d /tmp/korvex-postfix.XXXXXX)
chmod 755 "$WORK"  # the postfix user reaches its data directory through it
CONF=$WORK/etc
mkdir -p "$CONF" "$WORK/spool" "$WORK/data"
$SUDO chown postfix "$WORK/data"
cp /etc/postfix/master.cf "$CONF/master.cf" 2>/dev/null || cp /usr/share/postfix/master.cf.dist "$CONF/master.cf"
cat > "$CONF/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $WORK/spool
data_directory = $WORK/data
mail_owner = postfix
setgid_group = postdrop
maillog_file = $WORK/maillog
maillog_file_prefixes = $WORK
myhostname = mx.$DOMAIN
mydomain = $DOMAIN
myorigin = \$mydomain
mydestination = $DOMAIN
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
relayhost =
relay_domains =
smtpd_relay_restrictions = reject_unauth_destination
default_transport = error:this server relays nothing
relay_transport = error:this server relays nothing
smtp_dns_support_level = disabled
smtpd_peername_lookup = no
alias_maps =
alias_database =
local_recipient_maps = unix:passwd.byname
recipient_delimiter = +
home_mailbox = Maildir/
mailbox_size_limit = 0
message_size_limit = 52428800
smtputf8_enable = no
# As public servers do: a session greets first, with a host name or an
# address literal ("HELO " alone is refused with 501).
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_invalid_helo_hostname, reject_non_fqdn_helo_hostname
biff = no
# Every session of the tests logs its commands, so the log shows the
# parameters that a delivery receipt adds to MAIL FROM and RCPT TO.
debug_peer_list = 127.0.0.1
EOF
# Nothing runs in a chroot: the instance's files are all under WORK.
postconf -c "$CONF" -F '*/*/chroot = n'


start_postfix postfix 25
echo "postfix: $(postconf -c "$CONF" -h mail_version) on 127.0.0.1:25, delivering $DOMAIN into $MAILDIR"

KORVEX_REQUIRE_REAL_SERVERS=1 KORVEX_POSTFIX_MAILDIR="$MAILDIR" KORVEX_POSTFIX_RECIPIENT="$MAILUSER@$DOMAIN" \
  "$TESTS" --gtest_filter='PostfixDelivery.*:StrictServer.*'

# The relay lists DSN: the session of the delivery receipt carried both.
for parameter in "RET=HDRS" "NOTIFY=SUCCESS,FAILURE"; do
  for _ in $(seq 1 50); do
    grep -q -- "$parameter" "$WORK/maillog" && break
    sleep 0.1
  done
  if ! grep -q -- "$parameter" "$WORK/maillog"; then
    echo "postfix: no session in the log carried $parameter" >&2
    exit 1
  fi
done
echo "postfix: the delivery receipt's session, as the log shows it:"
grep -E -- "RET=HDRS|NOTIFY=SUCCESS,FAILURE" "$WORK/maillog" | grep -E "< [^ ]+: (MAIL|RCPT)" | sed 's/^.*\]: /  /' | head -n 4
