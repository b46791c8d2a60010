# A private Postfix instance for the stages that test against a real mail
# server (tests/stages/postfix.sh and submission.sh), sourced by them. They
# set SUDO, MAILUSER and DOMAIN; make_instance sets WORK (the instance's
# directory) and CONF (its configuration directory), write_main_cf writes
# what both instances share, and each stage adds its own services and
# settings.

# Stops the stage named $1 when anything listens on one of the ports given.
require_free_ports() {
  local stage=$1
  shift
  for port in "$@"; do
    if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then
      echo "$stage: something already listens on 127.0.0.1:$port; stop it to run this stage" >&2
      exit 1
    fi
  done
}

# Makes the system user MAILUSER when it is missing, and sets MAILDIR to its
# Maildir, emptied. A user made here is removed again, with its home, when
# the stage ends (stop_postfix); one that was there before is left.
MAIL_USER_MADE=""
prepare_mail_user() {
  if ! getent passwd "$MAILUSER" > /dev/null; then
    $SUDO useradd --system --create-home --home-dir /var/lib/$MAILUSER --shell /usr/sbin/nologin "$MAILUSER"
    MAIL_USER_MADE=1
  fi
  MAILDIR=$(getent passwd "$MAILUSER" | cut -d: -f6)/Maildir
  $SUDO rm -rf "$MAILDIR"
}

# The EXIT trap: stops the instance, shows the end of its log when the stage
# failed, removes its files and the Maildir, and keeps the stage's status.
stop_postfix() {
  local status=$?
  postfix -c "$CONF" stop > /dev/null 2>&1 || true
  local pidfile=$WORK/spool/pid/master.pid
  for _ in $(seq 1 50); do
    [ -s "$pidfile" ] && kill -0 "$(tr -d ' ' < "$pidfile")" 2>/dev/null || break
    sleep 0.2
  done
  if [ -s "$pidfile" ] && kill -0 "$(tr -d ' ' < "$pidfile")" 2>/dev/null; then
    kill "$(tr -d ' ' < "$pidfile")" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ -f "$WORK/maillog" ]; then
    echo "--- postfix log" >&2
    tail -n 40 "$WORK/maillog" >&2
  fi
  $SUDO rm -rf "$WORK" "$MAILDIR"
  if [ -n "$MAIL_USER_MADE" ]; then
    local home
    home=$(getent passwd "$MAILUSER" | cut -d: -f6)
    $SUDO userdel "$MAILUSER" 2> /dev/null || true
    [ "$home" = "/var/lib/$MAILUSER" ] && $SUDO rm -rf "$home"
  fi
  exit "$status"
}

# Checks and starts the instance, then waits for each of the ports given;
# the stage named $1 fails when one does not open.
start_postfix() {
  local stage=$1
  shift
  trap stop_postfix EXIT
  postfix -c "$CONF" check
  postfix -c "$CONF" start > /dev/null
  for port in "$@"; do
    for _ in $(seq 1 50); do
      (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
      sleep 0.2
    done
    (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null || { echo "$stage: port $port did not open" >&2; exit 1; }
  done
}

# Makes the instance's directories under a new WORK (named after the stage
# $1), and CONF with the system's master.cf to start from.
make_instance() {
  WORK=$(mktemp -d "/tmp/korvex-$1.XXXXXX")
  chmod 755 "$WORK"  # the postfix user reaches its data directory through it
  CONF=$WORK/etc
  mkdir -p "$CONF" "$WORK/spool" "$WORK/data"
  $SUDO chown postfix "$WORK/data"
  cp /etc/postfix/master.cf "$CONF/master.cf" 2>/dev/null || cp /usr/share/postfix/master.cf.dist "$CONF/master.cf"
}

# The main.cf that both instances share: everything under WORK, listening on
# loopback only, delivering DOMAIN into Maildirs, relaying nothing and
# looking nothing up. The stage appends the rest.
write_main_cf() {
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
relayhost =
relay_domains =
default_transport = error:this server relays nothing
relay_transport = error:this server relays nothing
smtp_dns_support_level = disabled
smtpd_peername_lookup = no
alias_maps =
alias_database =
local_recipient_maps = unix:passwd.byname
home_mailbox = Maildir/
mailbox_size_limit = 0
smtputf8_enable = no
biff = no
EOF
}

# Nothing runs in a chroot: the instance's files are all under WORK.
no_chroot() {
  postconf -c "$CONF" -F '*/*/chroot = n'
}

# Reloads the instance after a change of its settings and waits until a new
# session on port 25 is offered SMTPUTF8; the stage named $1 fails when none is.
reload_until_smtputf8_offered() {
  local stage=$1
  postfix -c "$CONF" reload > /dev/null 2>&1
  for _ in $(seq 1 50); do
    /usr/bin/python3 -c 'import smtplib, sys
s = smtplib.SMTP("127.0.0.1", 25, timeout=5)
s.ehlo("probe.client.test")
offered = s.has_extn("smtputf8")
s.quit()
sys.exit(0 if offered else 1)' 2> /dev/null && return 0
    sleep 0.2
  done
  echo "$stage: SMTPUTF8 not offered after the reload" >&2
  exit 1
}
