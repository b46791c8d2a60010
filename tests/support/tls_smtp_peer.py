#!/usr/bin/python3
"""A scripted SMTP peer with TLS on loopback, for the tests of the sessions
with STARTTLS, implicit TLS and AUTH: well-behaved, broken or hostile, as
the case named on the command line says.

    tls_smtp_peer.py CASE CERT_DIR [IDLE_SECONDS]

It binds 127.0.0.1 on a free port, prints "port N", serves one session and
then prints what it received: "plain HEX" (bytes before TLS), "tls HEX"
(bytes inside TLS), "auth HEX" for each credential it decoded, "sni NAME"
for each handshake (the server name it sent, empty for none), and "end".
It stops by itself when the client goes or nothing happens for the idle
limit.
"""
import base64
import os
import socket
import ssl
import sys
import time

USER = "alice"
PASSWORD = "s3cret-Pa55"

CASE = sys.argv[1]
CERTS = sys.argv[2]
IDLE = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0

# The certificate the peer presents, by case.
CERTIFICATE = {
    "expired": "expired",
    "wrong-name": "wrong-name",
    "untrusted": "untrusted",
    "self-signed": "self-signed",
    "implicit-wildcard": "wildcard",
    "implicit-partial-wildcard": "partial-wildcard",
    "implicit-evil": "evil",
}.get(CASE, "good")

SERVER_NAMES = []  # what each handshake named, "" for none

IMPLICIT = CASE in ("implicit", "implicit-self-signed", "implicit-wildcard", "implicit-partial-wildcard", "implicit-evil", "garbage", "tls10", "silent", "plain-greeting")


def context(protocol_1_0_only=False):
    name = "self-signed" if CASE == "implicit-self-signed" else CERTIFICATE
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if protocol_1_0_only:
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1
        # This OpenSSL refuses TLS 1.0's signatures unless the level is 0.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.load_cert_chain(os.path.join(CERTS, name + ".pem"), os.path.join(CERTS, name + ".key"))
    ctx.sni_callback = lambda sock, server_name, _: SERVER_NAMES.append(server_name or "")
    return ctx


class Session:
    def __init__(self, sock):
        self.sock = sock
        self.encrypted = False
        self.plain = bytearray()
        self.tls = bytearray()
        self.credentials = []
        self.buffer = b""

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def line(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            (self.tls if self.encrypted else self.plain).extend(chunk)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.rstrip(b"\r").decode("latin-1")

    def start_tls(self, ctx):
        self.sock = ctx.wrap_socket(self.sock, server_side=True)
        self.encrypted = True

    def ehlo_reply(self):
        lines = ["250-relay.test greets you", "250-PIPELINING", "250-SIZE 10240000"]
        if not self.encrypted and CASE != "no-starttls":
            lines.append("250-STARTTLS")
        if (self.encrypted or CASE == "no-starttls") and CASE != "no-auth":
            lines.append("250-AUTH PLAIN LOGIN" if CASE == "no-xoauth2" else "250-AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER")
        if CASE == "starttls-dsn":
            lines.append("250-DSN")
        lines.append("250 8BITMIME")
        return "\r\n".join(lines) + "\r\n"

    def authenticate(self, command):
        words = command.split()
        mechanism = words[1].upper() if len(words) > 1 else ""
        if CASE == "auth-535":
            return self.send("535 5.7.8 Authentication credentials invalid\r\n")
        if CASE == "trickle-auth":
            # One byte of the reply each quarter second: each receive sees a
            # byte within its limit, the whole reply takes 5.25 seconds.
            for byte in "235 2.7.0 trickled\r\n":
                self.send(byte)
                time.sleep(0.25)
            return None
        if CASE == "endless-334":
            for _ in range(50):
                self.send("334 \r\n")
                self.line()
            return self.send("535 5.7.8 enough\r\n")
        # The credentials are compared and reported as the bytes that came.
        if mechanism == "PLAIN":
            decoded = base64.b64decode(words[2])
            self.credentials.append(decoded.replace(b"\0", b"|"))
            ok = decoded == f"\0{USER}\0{PASSWORD}".encode()
        elif mechanism == "LOGIN":
            self.send("334 VXNlcm5hbWU6\r\n")
            user = base64.b64decode(self.line())
            self.send("334 UGFzc3dvcmQ6\r\n")
            password = base64.b64decode(self.line())
            self.credentials.append(user + b"|" + password)
            ok = user == USER.encode() and password == PASSWORD.encode()
        elif mechanism == "XOAUTH2":
            decoded = base64.b64decode(words[2])
            self.credentials.append(decoded.replace(b"\x01", b"|"))
            ok = decoded == f"user={USER}\x01auth=Bearer {PASSWORD}\x01\x01".encode()
            if not ok:
                self.send("334 eyJzdGF0dXMiOiI0MDEifQ==\r\n")
                self.line()
        elif mechanism == "OAUTHBEARER":
            decoded = base64.b64decode(words[2])
            self.credentials.append(decoded.replace(b"\x01", b"|"))
            fields = decoded.split(b"\x01")
            ok = fields[0] == f"n,a={USER},".encode() and f"auth=Bearer {PASSWORD}".encode() in fields
            if not ok:
                # RFC 7628's error challenge; the client answers ^A.
                self.send("334 eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIn0=\r\n")
                self.line()
        else:
            return self.send("504 5.5.4 Unrecognized authentication type\r\n")
        self.send("235 2.7.0 Authentication successful\r\n" if ok else "535 5.7.8 Authentication failed\r\n")

    def serve(self):
        if CASE == "garbage":
            self.sock.recv(4096)
            self.send(os.urandom(64) + b"\r\n")
            while self.sock.recv(4096):
                pass
            return
        if CASE == "silent":
            while self.sock.recv(4096):
                pass
            return
        if CASE == "plain-greeting":
            self.send("220 relay.test ESMTP ready\r\n")
            while self.sock.recv(4096):
                pass
            return
        if IMPLICIT:
            self.start_tls(context(protocol_1_0_only=CASE == "tls10"))
        self.send("220 relay.test ESMTP ready\r\n")
        while True:
            command = self.line()
            verb = command.split(" ", 1)[0].upper()
            if verb in ("EHLO", "HELO"):
                self.send(self.ehlo_reply())
            elif verb == "STARTTLS":
                if CASE == "starttls-454":
                    self.send("454 4.7.0 TLS not available due to local problem\r\n")
                elif CASE == "inject-same-segment":
                    self.send("220 2.0.0 Ready to start TLS\r\n250-injected\r\n250 AUTH PLAIN\r\n")
                    self.start_tls(context())
                elif CASE == "inject-later-segment":
                    self.send("220 2.0.0 Ready to start TLS\r\n")
                    time.sleep(0.2)
                    self.send("250 injected\r\n")
                    self.start_tls(context())
                else:
                    self.send("220 2.0.0 Ready to start TLS\r\n")
                    self.start_tls(context())
            elif verb == "AUTH":
                self.authenticate(command)
            elif verb == "DATA":
                self.send("354 End data with <CR><LF>.<CR><LF>\r\n")
                while self.line() != ".":
                    pass
                self.send("250 2.0.0 Ok: queued\r\n")
            elif verb == "QUIT":
                self.send("221 2.0.0 Bye\r\n")
                if self.encrypted:
                    try:
                        self.sock.unwrap()
                    except (OSError, ssl.SSLError):
                        pass
                return
            else:
                self.send("250 2.1.0 Ok\r\n")


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(IDLE)
    print("port", listener.getsockname()[1], flush=True)
    session = None
    try:
        connection, _ = listener.accept()
        connection.settimeout(IDLE)
        session = Session(connection)
        session.serve()
    except (OSError, EOFError, ssl.SSLError, ValueError):
        pass
    finally:
        listener.close()
    if session is not None:
        print("plain", session.plain.hex())
        print("tls", session.tls.hex())
        for credential in session.credentials:
            print("auth", credential.hex())
        for name in SERVER_NAMES:
            print("sni", name)
        try:
            session.sock.close()
        except OSError:
            pass
    print("end", flush=True)


main()
