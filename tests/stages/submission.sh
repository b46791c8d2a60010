#!/usr/bin/env bash
# Real submission servers. Starts a private Postfix instance of its own (its
# own configuration, queue, log, certificates and SASL database under a
# temporary directory) that listens on 127.0.0.1 port 587 (STARTTLS required)
# and port 465 (TLS from the first byte), authenticates through Cyrus SASL
# with a sasldb made here, refuses mail without authentication and delivers
# the local domain korvex.test into the Maildir of a system user made for
# it; runs the submission tests against it with the real servers required
# (and the aiosmtpd strict peer of the TLS suite); stops the instance when
# it ends, however it ends. Port 25 of the same instance takes mail as a
# mailbox provider's MX does, with its rule that refuses a message without a
# valid Message-ID (a milter, tests/support/message_id_milter.py, on
# 127.0.0.1:10029). Two more submission services (STARTTLS and AUTH as on
# 587) end kept sessions the way Postfix does: 2587 after two idle seconds,
# 2588 at the first refused command (its error limit, with 421).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${KORVEX_BUILD_DIR:-$ROOT/build}
TESTS=$BUILD/tests/tls/korvex_tls_tests
MAILUSER=korvexmail
DOMAIN=korvex.test
SASLUSER=submitter
SASLPASSWORD="sub-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"

if [ ! -x "$TESTS" ]; then
  echo "submission: $TESTS is missing; build the tests first" >&2
  exit 1
fi
SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
# shellcheck source=../support/postfix_instance.sh
. "$ROOT/tests/support/postfix_instance.sh"
if [ ! -x /usr/sbin/postfix ] || [ ! -x /usr/sbin/saslpasswd2 ]; then
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq postfix sasl2-bin libsasl2-modules python3-aiosmtpd \
    > /dev/null
fi
if ! /usr/bin/python3 -c 'import Milter' 2> /dev/null; then
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq python3-milter > /dev/null
fi
MILTER_PORT=10029
IDLE_PORT=2587
STRICT_PORT=2588
require_free_ports submission 587 465 25 "$MILTER_PORT" "$IDLE_PORT" "$STRICT_PORT"

prepare_mail_user

make_instance submission
mkdir -p "$CONF/sasl" "$WORK/certs"

sh "$ROOT/tests/support/make_certificates.sh" "$WORK/certs"
$SUDO chown postfix "$WORK/certs/good.key"

# The SASL database: one user in the realm of the local domain. Debian's
# Postfix reads smtpd.conf from the sasl folder of its configuration
# directory (cyrus_sasl_config_path says the same for other builds).
printf '%s' "$SASLPASSWORD" | $SUDO saslpasswd2 -p -c -f "$CONF/sasl/sasldb2" -u "$DOMAIN" "$SASLUSER"
$SUDO chown postfix "$CONF/sasl/sasldb2"
cat > "$CONF/sasl/smtpd.conf" <<EOF
pwcheck_method: auxprop
auxprop_plugin: sasldb
sasldb_path: $CONF/sasl/sasldb2
mech_list: SCRAM-SHA-256 PLAIN LOGIN
EOF

# The two submission services listen, and port 25 as a provider's MX: from
# the loopback network without authentication, with the Message-ID rule.
sed -i -e '/^smtp[[:space:]]\+inet/s/^/#/' "$CONF/master.cf"
cat >> "$CONF/master.cf" <<EOF
127.0.0.1:25 inet n - n - - smtpd
  -o syslog_name=postfix/mx
  -o local_header_rewrite_clients=
  -o smtpd_milters=inet:127.0.0.1:$MILTER_PORT
  -o milter_default_action=tempfail
  -o smtpd_relay_restrictions=permit_mynetworks,reject
  -o smtpd_recipient_restrictions=permit_mynetworks,reject
127.0.0.1:587 inet n - n - - smtpd
  -o syslog_name=postfix/submission
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
127.0.0.1:465 inet n - n - - smtpd
  -o syslog_name=postfix/smtps
  -o smtpd_tls_wrappermode=yes
  -o smtpd_sasl_auth_enable=yes
127.0.0.1:$IDLE_PORT inet n - n - - smtpd
  -o syslog_name=postfix/idle
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
  -o smtpd_timeout=2s
  -o smtpd_recipient_restrictions=reject_unlisted_recipient,permit_sasl_authenticated,reject
127.0.0.1:$STRICT_PORT inet n - n - - smtpd
  -o syslog_name=postfix/strict
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
  -o smtpd_hard_error_limit=1
  -o smtpd_recipient_restrictions=reject_unlisted_recipient,permit_sasl_authenticated,reject
EOF
write_main_cf
cat >> "$CONF/main.cf" <<EOF
mynetworks = 127.0.0.1/32
# Mail only after authentication, even for the local domain.
smtpd_relay_restrictions = permit_sasl_authenticated, reject
smtpd_recipient_restrictions = permit_sasl_authenticated, reject
message_size_limit = 104857600
smtpd_tls_cert_file = $WORK/certs/good.pem
smtpd_tls_key_file = $WORK/certs/good.key
smtpd_tls_mandatory_protocols = >=TLSv1.2
smtpd_tls_protocols = >=TLSv1.2
smtpd_sasl_type = cyrus
smtpd_sasl_path = smtpd
cyrus_sasl_config_path = $CONF/sasl
smtpd_sasl_local_domain = $DOMAIN
smtpd_sasl_security_options = noanonymous
EOF
no_chroot


/usr/bin/python3 "$ROOT/tests/support/message_id_milter.py" "$MILTER_PORT" &
MILTER_PID=$!
start_postfix submission 587 465 25 "$IDLE_PORT" "$STRICT_PORT"
# The milter goes with the instance, however the stage ends.
stop_stage() {
  local status=$?
  set +e
  kill "$MILTER_PID" 2> /dev/null
  (exit "$status")
  stop_postfix
}
trap stop_stage EXIT
for _ in $(seq 1 50); do
  (exec 3<>/dev/tcp/127.0.0.1/"$MILTER_PORT") 2>/dev/null && break
  sleep 0.2
done
echo "submission: $(postconf -c "$CONF" -h mail_version) on 127.0.0.1:587 (STARTTLS) and :465 (TLS), SASL sasldb;" \
  ":25 refuses a message without a valid Message-ID;" \
  ":$IDLE_PORT ends a session idle for 2 s, :$STRICT_PORT ends it at the first refusal"

KORVEX_REQUIRE_REAL_SERVERS=1 KORVEX_SUBMISSION_MX=127.0.0.1 \
  KORVEX_SUBMISSION_IDLE_PORT="$IDLE_PORT" KORVEX_SUBMISSION_STRICT_PORT="$STRICT_PORT" KORVEX_SUBMISSION_MAILDIR="$MAILDIR" KORVEX_SUBMISSION_RECIPIENT="$MAILUSER@$DOMAIN" \
  KORVEX_SUBMISSION_CA="$WORK/certs/ca.pem" KORVEX_SUBMISSION_USER="$SASLUSER" \
  KORVEX_SUBMISSION_PASSWORD="$SASLPASSWORD" KORVEX_SUBMISSION_MAILLOG="$WORK/maillog" "$TESTS" \
  --gtest_filter='PostfixSubmission.*:PostfixKeptSession.*'  # the program's other tests are ctest's
