#!/usr/bin/env python3
"""TLS peers on a loopback address for the tests of the control's TLS under Wine.

It first makes, with the openssl command, a test CA, a second CA, an
intermediate CA and the relay certificates (good, wrong name, expired, not
yet valid, issued by the other CA, self-signed, through the intermediate)
in --directory. Then it listens on one port of --address per peer and
writes "listening NAME=PORT ..." on one line (the ports are also in
<directory>/ports.txt, one "NAME PORT" a line):

  good, chain, selfsigned, wrongname, partialwildcard, expired, notyet, untrusted,
  untrustedroot   TLS 1.2 or later with that certificate ("chain" sends the
                  intermediate too, "untrustedroot" the other CA); after the
                  handshake an echo service (below)
  tls10           TLS 1.0 only, good certificate
  tls13           TLS 1.3 only, good certificate
  junk            answers the client's hello with bytes that begin like a
                  TLS record and are none
  plaintext       greets in plain text, as an SMTP server on port 25 does
  alert           answers with a fatal handshake_failure alert
  closing         reads the client's hello and closes
  silent          says nothing at all

On 127.0.0.1 (the address of the name "localhost"), three SMTP relays with
the certificate for localhost (or, for smtp-wrongname, other.korvex.test),
taking mail only after AUTH PLAIN or LOGIN with --user and --password (or
the password with UTF8_SUFFIX after it, in UTF-8) over TLS:

  smtp-starttls, smtp-wrongname   STARTTLS on a plain-text session
  smtp-implicit                   TLS from the first byte
  smtp-inject-same                STARTTLS answered with a 220 and, in the same
                                  segment, a plain-text "250" after it
  smtp-inject-later               the same "250" sent after the client's
                                  first handshake bytes, in place of TLS
  smtp-evil                       TLS from the first byte with a certificate
                                  whose names hold terminal escape sequences:
                                  issued by the CA "EVIL<ESC>[2J<ESC>]0;owned<BEL>"
                                  (evilca.pem), for "evil<ESC>[31m.example.net"
  smtp-trickle-greeting           STARTTLS; the greeting comes a byte each
                                  quarter second (about ten seconds)
  smtp-trickle-auth               STARTTLS; the reply to AUTH comes a byte each
                                  quarter second inside TLS (five seconds)

Each of their sessions is written to <directory>/smtp-<n>.txt: the peer's
name, then one line per command received, "plain " or "tls " before it (AUTH
shown as "AUTH PLAIN <right>", "AUTH LOGIN <right>" or "<wrong>", never the
credentials), then the
content of each message after a line "--- message".

The echo service answers each line: "SNI" with "sni=NAME" (or "sni=none"),
"BYE" with "bye" and then a closing alert, waiting for the client's (its log
then says "clean close"); any other line comes back as it is.

It stops by itself: after --idle-limit seconds without a connection, after
--life-limit seconds in all; a client that stays silent for --read-limit
seconds loses its connection.
"""

import argparse
import base64
import warnings
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

RELAY_NAME = "relay.korvex.test"
# What tls_test.vbs appends to the password for its send through TLS from the
# first byte: beyond US-ASCII, beyond ISO-8859-1 and beyond the BMP.
UTF8_SUFFIX = "\u00e4\u20ac\U0001F600"
LEAF_EXTENSIONS = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
CA_EXTENSIONS = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"


def openssl(*arguments, directory):
    subprocess.run(["openssl", *arguments], cwd=directory, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_ca(directory, name, subject):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem",
            "-days", "30", "-subj", f"/CN={subject}", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", directory=directory)
    make_issuer_database(directory, name)


def make_issuer_database(directory, name):
    """What `openssl ca` needs to sign with the CA NAME."""
    os.makedirs(os.path.join(directory, f"{name}.issued"), exist_ok=True)
    open(os.path.join(directory, f"{name}.index"), "w").close()
    with open(os.path.join(directory, f"{name}.serial"), "w") as out:
        out.write("1000\n")
    with open(os.path.join(directory, f"{name}.cnf"), "w") as out:
        out.write(f"[ca]\ndefault_ca = issuer\n[issuer]\ndatabase = {name}.index\nnew_certs_dir = {name}.issued\n"
                  f"serial = {name}.serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                  f"[any]\ncommonName = supplied\n")


def issue(directory, issuer, name, subject, extensions, start=None, end=None):
    """A key and a certificate NAME.pem/NAME.key signed by the CA ISSUER."""
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={subject}", directory=directory)
    with open(os.path.join(directory, f"{name}.ext"), "w") as out:
        out.write(extensions)
    dates = ["-startdate", start, "-enddate", end] if start else ["-days", "30"]
    openssl("ca", "-batch", "-notext", "-config", f"{issuer}.cnf", "-cert", f"{issuer}.pem", "-keyfile",
            f"{issuer}.key", "-in", f"{name}.csr", "-out", f"{name}.pem", "-extfile", f"{name}.ext", *dates,
            directory=directory)


def make_certificates(directory):
    make_ca(directory, "ca", "Korvex Test CA")
    make_ca(directory, "otherca", "Korvex Other CA")
    good = LEAF_EXTENSIONS + f"subjectAltName=DNS:{RELAY_NAME},IP:127.0.0.111\n"
    issue(directory, "ca", "good", RELAY_NAME, good)
    issue(directory, "ca", "wrongname", "other.korvex.test", LEAF_EXTENSIONS + "subjectAltName=DNS:other.korvex.test\n")
    # A wildcard inside a label, which RFC 9525 does not allow.
    issue(directory, "ca", "partialwildcard", "re*.korvex.test", LEAF_EXTENSIONS + "subjectAltName=DNS:re*.korvex.test\n")
    issue(directory, "ca", "expired", RELAY_NAME, good, "20200101000000Z", "20200201000000Z")
    issue(directory, "ca", "notyet", RELAY_NAME, good, "20400101000000Z", "20410101000000Z")
    issue(directory, "otherca", "untrusted", RELAY_NAME, good)
    issue(directory, "ca", "intermediate", "Korvex Test Intermediate", CA_EXTENSIONS)
    make_issuer_database(directory, "intermediate")
    issue(directory, "intermediate", "chained", RELAY_NAME, good)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "selfsigned.key", "-out", "selfsigned.pem",
            "-days", "30", "-subj", f"/CN={RELAY_NAME}", "-addext", f"subjectAltName=DNS:{RELAY_NAME}",
            directory=directory)
    with open(os.path.join(directory, "chained-full.pem"), "w") as out:
        for name in ("chained", "intermediate"):
            with open(os.path.join(directory, f"{name}.pem")) as part:
                out.write(part.read())
    with open(os.path.join(directory, "untrustedroot-full.pem"), "w") as out:
        for name in ("untrusted", "otherca"):
            with open(os.path.join(directory, f"{name}.pem")) as part:
                out.write(part.read())


def make_localhost_certificate(directory):
    issue(directory, "ca", "localhost", "localhost", LEAF_EXTENSIONS + "subjectAltName=DNS:localhost\n")
    # Whoever presents a certificate chooses its names: escape sequences in
    # the issuer's and in the DNS name.
    make_ca(directory, "evilca", "EVIL\x1b[2J\x1b]0;owned\x07")
    issue(directory, "evilca", "evil", "evil", LEAF_EXTENSIONS + "subjectAltName=DNS:evil\x1b[31m.example.net\n")


def tls_context(directory, certificate, key, tls10=False, tls13=False):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if tls13:
        context.minimum_version = ssl.TLSVersion.TLSv1_3
    if tls10:
        warnings.simplefilter("ignore", DeprecationWarning)  # TLS 1.0 is the point of this peer
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1
    context.load_cert_chain(os.path.join(directory, certificate), os.path.join(directory, key))

    def remember_name(connection, name, _context):
        connection.korvex_server_name = name

    context.sni_callback = remember_name
    return context


class Peers:
    def __init__(self, arguments):
        self.arguments = arguments
        self.last_activity = time.monotonic()
        self.log_lock = threading.Lock()
        self.smtp_sessions = 0

    def log(self, text):
        with self.log_lock:
            print(text, flush=True)

    def echo(self, name, connection):
        buffer = b""
        while True:
            while b"\n" not in buffer:
                chunk = connection.recv(65536)
                if not chunk:
                    self.log(f"{name}: closed by the client")
                    return
                buffer += chunk
            line, buffer = buffer.split(b"\n", 1)
            if line == b"SNI":
                sent = getattr(connection, "korvex_server_name", None)
                connection.sendall(b"sni=" + (sent or "none").encode() + b"\n")
            elif line == b"BYE":
                connection.sendall(b"bye\n")
                connection.unwrap()
                self.log(f"{name}: clean close")
                return
            else:
                connection.sendall(line + b"\n")

    def serve_tls(self, name, context, connection):
        tls = context.wrap_socket(connection, server_side=True, do_handshake_on_connect=False)
        try:
            tls.do_handshake()
        except (ssl.SSLError, OSError) as error:
            self.log(f"{name}: handshake failed: {error}")
            return
        self.log(f"{name}: handshake done ({tls.version()})")
        self.echo(name, tls)

    def serve(self, name, behaviour, connection):
        connection.settimeout(self.arguments.read_limit)
        try:
            if isinstance(behaviour, ssl.SSLContext):
                self.serve_tls(name, behaviour, connection)
            elif behaviour == "junk":
                connection.recv(65536)
                # A handshake record holding a server hello of nothing but 0xEE.
                connection.sendall(b"\x16\x03\x03\x00\x40\x02\x00\x00\x3c" + b"\xee" * 0x3c)
                connection.recv(65536)
            elif behaviour == "plaintext":
                connection.sendall(b"220 relay.korvex.test ESMTP ready\r\n")
                connection.recv(65536)
            elif behaviour == "alert":
                connection.recv(65536)
                connection.sendall(b"\x15\x03\x03\x00\x02\x02\x28")
            elif behaviour == "closing":
                connection.recv(65536)
            elif behaviour == "silent":
                while connection.recv(65536):
                    pass
        except (OSError, ssl.SSLError) as error:
            self.log(f"{name}: {error}")
        finally:
            connection.close()

    def serve_smtp(self, name, context, implicit, connection, variant=None):
        connection.settimeout(self.arguments.read_limit)
        record = [name]
        stream = context.wrap_socket(connection, server_side=True) if implicit else connection
        secure = implicit
        buffer = b""
        authenticated = False

        def read_line():
            nonlocal buffer
            while b"\r\n" not in buffer:
                chunk = stream.recv(65536)
                if not chunk:
                    raise EOFError
                buffer += chunk
            line, buffer = buffer.split(b"\r\n", 1)
            return line

        def reply(text):
            stream.sendall(text.encode() + b"\r\n")

        def check_plain(encoded):
            # The password as given, or with UTF8_SUFFIX after it, as the
            # UTF-8 that SASL carries.
            expected = [f"\0{self.arguments.user}\0{self.arguments.password}{suffix}".encode("utf-8")
                        for suffix in ("", UTF8_SUFFIX)]
            try:
                return base64.b64decode(encoded, validate=True) in expected
            except ValueError:
                return False

        def check_login(user, password):
            try:
                return (base64.b64decode(user, validate=True) == self.arguments.user.encode("utf-8") and
                        base64.b64decode(password, validate=True) in
                        [f"{self.arguments.password}{suffix}".encode("utf-8") for suffix in ("", UTF8_SUFFIX)])
            except ValueError:
                return False

        def trickle(text):
            # A byte at a time, each well within any receive's limit.
            for byte in text.encode():
                stream.sendall(bytes([byte]))
                time.sleep(0.25)

        try:
            if variant == "trickle-greeting":
                trickle("220 localhost ESMTP korvex test relay trickling its greeting\r\n")
            else:
                reply("220 localhost ESMTP korvex test relay")
            while True:
                line = read_line()
                verb = line.split(b" ", 1)[0].upper()
                shown = line.decode("latin-1")
                if verb == b"AUTH":
                    parts = line.split(b" ")
                    mechanism = parts[1].upper() if len(parts) > 1 else b""
                    if mechanism == b"LOGIN" and secure:
                        # The user name and the password, each an answer of its own.
                        if len(parts) == 2:
                            reply("334 VXNlcm5hbWU6")
                            parts.append(read_line())
                        reply("334 UGFzc3dvcmQ6")
                        parts.append(read_line())
                        right = len(parts) == 4 and check_login(parts[2], parts[3])
                        shown = "AUTH LOGIN " + ("<right>" if right else "<wrong>")
                    else:
                        if len(parts) == 2 and mechanism == b"PLAIN":
                            reply("334 ")
                            parts.append(read_line())
                        right = len(parts) == 3 and mechanism == b"PLAIN" and check_plain(parts[2])
                        shown = "AUTH PLAIN " + ("<right>" if right else "<wrong>")
                record.append(("tls " if secure else "plain ") + shown)
                if verb == b"EHLO":
                    offers = ["localhost greets you"]
                    if not secure:
                        offers.append("STARTTLS")
                    else:
                        offers.append("AUTH PLAIN LOGIN")
                    offers.append("8BITMIME")
                    for i, offer in enumerate(offers):
                        reply(("250 " if i + 1 == len(offers) else "250-") + offer)
                elif verb == b"STARTTLS" and variant == "same":
                    stream.sendall(b"220 2.0.0 ready to start TLS\r\n250 2.0.0 injected\r\n")
                    connection.recv(65536)
                    raise EOFError
                elif verb == b"STARTTLS" and variant == "later":
                    reply("220 2.0.0 ready to start TLS")
                    if connection.recv(65536):
                        reply("250 2.0.0 injected")
                    connection.recv(65536)
                    raise EOFError
                elif verb == b"STARTTLS" and not secure:
                    reply("220 2.0.0 ready to start TLS")
                    if buffer:
                        record.append(f"plain <{len(buffer)} bytes after STARTTLS>")
                        buffer = b""
                    stream = context.wrap_socket(connection, server_side=True)
                    secure = True
                    authenticated = False
                elif verb == b"AUTH":
                    if not secure:
                        reply("538 5.7.11 encryption required")
                    elif variant == "trickle-auth":
                        trickle("235 2.7.0 authenticated, a byte at a time\r\n")
                    elif shown.endswith("<right>"):
                        authenticated = True
                        reply("235 2.7.0 authenticated")
                    else:
                        reply("535 5.7.8 credentials invalid")
                elif verb == b"MAIL":
                    reply("250 2.1.0 sender ok" if authenticated else "530 5.7.0 authentication required")
                elif verb == b"RCPT":
                    reply("250 2.1.5 recipient ok")
                elif verb == b"DATA":
                    reply("354 end data with <CR><LF>.<CR><LF>")
                    content = []
                    while (data_line := read_line()) != b".":
                        content.append(data_line.decode("latin-1"))
                    record.append("--- message")
                    record.extend(content)
                    record.append("--- end")
                    reply("250 2.0.0 message queued")
                elif verb == b"QUIT":
                    reply("221 2.0.0 bye")
                    break
                elif verb in (b"RSET", b"NOOP", b"HELO"):
                    reply("250 ok")
                else:
                    reply("500 5.5.2 command not recognised")
        except (EOFError, OSError, ssl.SSLError) as error:
            record.append(f"(ended: {type(error).__name__})")
        finally:
            connection.close()
            with self.log_lock:
                self.smtp_sessions += 1
                path = os.path.join(self.arguments.directory, f"smtp-{self.smtp_sessions}.txt")
            with open(path, "w", encoding="latin-1") as out:
                out.write("\n".join(record) + "\n")
            self.log(f"{name}: session recorded in {path}")

    def listen_smtp(self, name, context, implicit, variant, listener):
        while True:
            connection, _ = listener.accept()
            self.last_activity = time.monotonic()
            threading.Thread(target=self.serve_smtp, args=(name, context, implicit, connection, variant),
                             daemon=True).start()

    def listen(self, name, behaviour, listener):
        while True:
            connection, _ = listener.accept()
            self.last_activity = time.monotonic()
            threading.Thread(target=self.serve, args=(name, behaviour, connection), daemon=True).start()

    def run(self):
        directory = self.arguments.directory
        make_certificates(directory)
        contexts = {
            "good": tls_context(directory, "good.pem", "good.key"),
            "chain": tls_context(directory, "chained-full.pem", "chained.key"),
            "selfsigned": tls_context(directory, "selfsigned.pem", "selfsigned.key"),
            "wrongname": tls_context(directory, "wrongname.pem", "wrongname.key"),
            "partialwildcard": tls_context(directory, "partialwildcard.pem", "partialwildcard.key"),
            "expired": tls_context(directory, "expired.pem", "expired.key"),
            "notyet": tls_context(directory, "notyet.pem", "notyet.key"),
            "untrusted": tls_context(directory, "untrusted.pem", "untrusted.key"),
            "untrustedroot": tls_context(directory, "untrustedroot-full.pem", "untrusted.key"),
            "tls10": tls_context(directory, "good.pem", "good.key", tls10=True),
            "tls13": tls_context(directory, "good.pem", "good.key", tls13=True),
        }
        peers = dict(contexts)
        for raw in ("junk", "plaintext", "alert", "closing", "silent"):
            peers[raw] = raw
        ports = {}
        for name, behaviour in peers.items():
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind((self.arguments.address, 0))
            listener.listen(8)
            ports[name] = listener.getsockname()[1]
            threading.Thread(target=self.listen, args=(name, behaviour, listener), daemon=True).start()
        make_localhost_certificate(directory)
        relays = {
            "smtp-starttls": (tls_context(directory, "localhost.pem", "localhost.key"), False, None),
            "smtp-implicit": (tls_context(directory, "localhost.pem", "localhost.key"), True, None),
            "smtp-wrongname": (tls_context(directory, "wrongname.pem", "wrongname.key"), False, None),
            "smtp-inject-same": (tls_context(directory, "localhost.pem", "localhost.key"), False, "same"),
            "smtp-inject-later": (tls_context(directory, "localhost.pem", "localhost.key"), False, "later"),
            "smtp-evil": (tls_context(directory, "evil.pem", "evil.key"), True, None),
            "smtp-trickle-greeting": (tls_context(directory, "localhost.pem", "localhost.key"), False,
                                      "trickle-greeting"),
            "smtp-trickle-auth": (tls_context(directory, "localhost.pem", "localhost.key"), False, "trickle-auth"),
        }
        for name, (context, implicit, variant) in relays.items():
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            ports[name] = listener.getsockname()[1]
            threading.Thread(target=self.listen_smtp, args=(name, context, implicit, variant, listener),
                             daemon=True).start()
        with open(os.path.join(directory, "ports.txt"), "w") as out:
            out.writelines(f"{name} {port}\n" for name, port in ports.items())
        self.log("listening " + " ".join(f"{name}={port}" for name, port in ports.items()))
        started = time.monotonic()
        while True:
            time.sleep(0.5)
            now = time.monotonic()
            if now - self.last_activity > self.arguments.idle_limit:
                self.log("stopping: idle limit")
                return
            if now - started > self.arguments.life_limit:
                self.log("stopping: life limit")
                return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--directory", required=True)
    parser.add_argument("--address", default="127.0.0.111")
    parser.add_argument("--idle-limit", type=float, default=120)
    parser.add_argument("--life-limit", type=float, default=600)
    parser.add_argument("--read-limit", type=float, default=30)
    parser.add_argument("--user", default="korvex")
    parser.add_argument("--password", default="Pa55-w0rd:tls")
    arguments = parser.parse_args()
    try:
        Peers(arguments).run()
    except subprocess.CalledProcessError as error:
        sys.stderr.write(error.stderr.decode(errors="replace"))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
