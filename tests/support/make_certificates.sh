#!/bin/sh
# Makes the certificates of the TLS tests in DIR with the openssl command:
# a test CA and a second, unrelated one; leaves for localhost and 127.0.0.1
# (good), for another name (wrong-name), issued by the other CA (untrusted)
# and one whose validity ended in 2021 (expired); and a self-signed leaf.
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

ca() {
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# leaf NAME ISSUER SAN [START END]
leaf() {
  key "$1"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" -addext "subjectAltName=$3" 2>/dev/null
  mkdir -p "db-$2"
  [ -f "db-$2/index.txt" ] || : > "db-$2/index.txt"
  [ -f "db-$2/serial" ] || echo 1000 > "db-$2/serial"
  cat > "$2.cnf" <<CNF
[ca]
default_ca = test
[test]
database = db-$2/index.txt
serial = db-$2/serial
new_certs_dir = db-$2
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
default_days = 365
[anything]
commonName = supplied
CNF
  if [ $# -ge 5 ]; then dates="-startdate $4 -enddate $5"; else dates=""; fi
  # shellcheck disable=SC2086
  openssl ca -batch -notext -config "$2.cnf" -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" -out "$1.pem" $dates \
    2>/dev/null
}

ca ca "Korvex Test CA"
ca other-ca "Some Other CA"
leaf good ca "DNS:localhost,IP:127.0.0.1"
leaf wrong-name ca "DNS:mail.example.net"
leaf untrusted other-ca "DNS:localhost,IP:127.0.0.1"
leaf expired ca "DNS:localhost,IP:127.0.0.1" 20200101000000Z 20210101000000Z
# A wildcard as the whole left-most label, and one inside a label, which
# RFC 9525 does not allow.
leaf wildcard ca "DNS:*.example.org"
leaf partial-wildcard ca "DNS:re*.example.org"
key self-signed
openssl req -x509 -new -key self-signed.key -out self-signed.pem -days 365 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
# A self-signed certificate whose names hold terminal escape sequences: ESC
# and BEL in the subject (the issuer too) and ESC in the DNS name.
key evil
esc=$(printf '\033')
bel=$(printf '\007')
openssl req -x509 -new -key evil.key -out evil.pem -days 365 -subj "/CN=EVIL${esc}[2J${esc}]0;owned${bel}" \
  -addext "subjectAltName=DNS:evil${esc}[31m.example.net" 2>/dev/null
