#!/usr/bin/env python3
"""TLS peers on a loopback address for the tests of the control's TLS under Wine.

It first makes, with the openssl command, a test CA, a second CA, an
intermediate CA and the relay certificates (good, wrong name, expired, not
yet valid, issued by the other CA, self-signed, through the intermediate)
in --directory. Then it listens on one port of --address per peer and
writes "listening NAME=PORT ..." on one line (the ports are also in
<directory>/ports.txt, one "NAME PORT" a line):

  good, chain, selfsigned, wrongname, expired, notyet, untrusted,
  untrustedroot   TLS 1.2 or later with that certificate ("chain" sends the
                  intermediate too, "untrustedroot" the other CA); after the
                  handshake an echo service (below)
  tls10           TLS 1.0 only, good certificate
  junk            answers the client's hello with bytes that begin like a
                  TLS record and are none
  plaintext       greets in plain text, as an SMTP server on port 25 does
  alert           answers with a fatal handshake_failure alert
  closing         reads the client's hello and closes
  silent          says nothing at all

The echo service answers each line: "SNI" with "sni=NAME" (or "sni=none"),
"BYE" with "bye" and then a closing alert, waiting for the client's (its log
then says "clean close"); any other line comes back as it is.

It stops by itself: after --idle-limit seconds without a connection, after
--life-limit seconds in all; a client that stays silent for --read-limit
seconds loses its connection.
"""

import argparse
import warnings
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

RELAY_NAME = "relay.korvex.test"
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


def tls_context(directory, certificate, key, tls10=False):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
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
            "expired": tls_context(directory, "expired.pem", "expired.key"),
            "notyet": tls_context(directory, "notyet.pem", "notyet.key"),
            "untrusted": tls_context(directory, "untrusted.pem", "untrusted.key"),
            "untrustedroot": tls_context(directory, "untrustedroot-full.pem", "untrusted.key"),
            "tls10": tls_context(directory, "good.pem", "good.key", tls10=True),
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
    arguments = parser.parse_args()
    try:
        Peers(arguments).run()
    except subprocess.CalledProcessError as error:
        sys.stderr.write(error.stderr.decode(errors="replace"))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
