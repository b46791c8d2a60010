#!/usr/bin/env bash
# Real mail servers. Starts a private Postfix instance of its own (its own
# configuration, queue and log under a temporary directory) that listens on
# 127.0.0.1 port 25 only, relays nothing and delivers the local domain
# korvex.test into the Maildir of a system user made for it; runs the
# end-to-end delivery test and the strict-server test against it with the
# real servers required; then the tests of international addresses, first
# with SMTPUTF8 off as configured, then again once the instance has turned it
# on; stops the instance when it ends, however it ends.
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

make_instance postfix
write_main_cf
cat >> "$CONF/main.cf" <<EOF
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = reject_unauth_destination
recipient_delimiter = +
message_size_limit = 52428800
# As public servers do: a session greets first, with a host name or an
# address literal ("HELO " alone is refused with 501).
smtpd_helo_required = yes
smtpd_helo_restrictions = reject_invalid_helo_hostname, reject_non_fqdn_helo_hostname
# Every session of the tests logs its commands, so the log shows the
# parameters that a delivery receipt adds to MAIL FROM and RCPT TO.
debug_peer_list = 127.0.0.1
EOF
# The mailbox's domain also under a name beyond US-ASCII, as its A-label.
postconf -c "$CONF" -e "mydestination = $DOMAIN, xn--bcher-kva.$DOMAIN"
no_chroot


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

# International addresses. SMTPUTF8 is off here (write_main_cf): an address
# that needs it ends the session after EHLO; a domain alone goes as its
# A-label. Then SMTPUTF8 on, with the mailbox also reachable as 用户@ and
# jörg@bücher. of the domain, and a message to both arrives intact.
smtputf8_tests() {
  KORVEX_REQUIRE_REAL_SERVERS=1 KORVEX_POSTFIX_MAILDIR="$MAILDIR" KORVEX_POSTFIX_RECIPIENT="$MAILUSER@$DOMAIN" \
    KORVEX_POSTFIX_LOG="$WORK/maillog" KORVEX_POSTFIX_SMTPUTF8=$1 "$TESTS" --gtest_filter="$2"
}
echo "postfix: international addresses, smtputf8_enable = no"
smtputf8_tests off 'PostfixSmtputf8.Off*'
postconf -c "$CONF" -e smtputf8_enable=yes "mydestination = $DOMAIN, xn--bcher-kva.$DOMAIN, bücher.$DOMAIN" \
  "virtual_alias_maps = inline:{ 用户@$DOMAIN=$MAILUSER, jörg@bücher.$DOMAIN=$MAILUSER }"
# The new setting holds once a new session is offered SMTPUTF8.
reload_until_smtputf8_offered postfix
echo "postfix: international addresses, smtputf8_enable = yes"
smtputf8_tests on 'PostfixSmtputf8.On*'
