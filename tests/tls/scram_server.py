#!/usr/bin/python3
"""A submission peer with SCRAM-SHA-256 of the tests' own (RFC 5802, RFC
7677): aiosmtpd with STARTTLS required, and an authenticator that checks the
client's proof for USER and PASSWORD (prepared by SASLprep as the standard
library's stringprep gives it, tests/support/saslprep.py) with Python's
hashlib and hmac, then
sends its server signature, right or, in MODE "wrong-signature", with one
bit changed, as a server that does not know the password would.

Usage: scram_server.py CERT_DIR USER PASSWORD MODE DEADLINE
Prints "port N" once listening; after one session (or the deadline) prints
"auth SCRAM-SHA-256 USER proof-ok|proof-wrong", "message N" for each message,
"mail" for each MAIL command, and "end".
"""

import base64
import binascii
import hashlib
import hmac
import logging
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from saslprep import saslprep  # noqa: E402

logging.getLogger("mail.log").setLevel(logging.CRITICAL)

try:
    from aiosmtpd.smtp import AuthResult, MISSING
    from one_submission_session import serve_one_session
except ImportError as error:  # the test reports this as a missing server
    print("unavailable:", error, flush=True)
    sys.exit(3)

CERTS, USER, MODE, DEADLINE = sys.argv[1], sys.argv[2], sys.argv[4], float(sys.argv[5])
# The password as a server stores it: prepared, in UTF-8 (the argument's own
# bytes, whatever the locale).
PASSWORD = saslprep(os.fsencode(sys.argv[3]).decode("utf-8")).encode("utf-8")
SALT = b"korvex-test-salt"
ITERATIONS = 4096
REPORT = []


def h(data):
    return hashlib.sha256(data).digest()


def mac(key, data):
    return hmac.new(key, data, hashlib.sha256).digest()


class Handler:
    async def handle_MAIL(self, server, session, envelope, address, options):
        REPORT.append("mail")
        envelope.mail_from = address
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        REPORT.append(f"message {len(envelope.content)}")
        return "250 2.0.0 Ok: queued"

    async def auth_SCRAM__SHA__256(self, server, args):
        async def refuse(reply):
            await server.push(reply)
            return AuthResult(success=False, handled=True)

        if len(args) > 1:
            try:
                first = base64.b64decode(args[1], validate=True)
            except binascii.Error:
                return await refuse("501 5.5.2 Cannot decode the response")
        else:
            first = await server.challenge_auth("")
            if first is MISSING:
                return AuthResult(success=False, handled=True)
        # "n,,n=USER,r=NONCE": no channel binding.
        if not first.startswith(b"n,,"):
            return await refuse("501 5.5.2 Channel binding is not offered")
        bare = first[3:]
        fields = dict(f.split(b"=", 1) for f in bare.split(b",") if b"=" in f)
        user = fields.get(b"n", b"").decode("utf-8")
        client_nonce = fields.get(b"r", b"")
        nonce = client_nonce + base64.b64encode(os.urandom(18))
        server_first = b"r=" + nonce + b",s=" + base64.b64encode(SALT) + b",i=" + str(ITERATIONS).encode()
        final = await server.challenge_auth(server_first)
        if final is MISSING:
            return AuthResult(success=False, handled=True)
        without_proof, _, proof = final.rpartition(b",p=")
        fields = dict(f.split(b"=", 1) for f in without_proof.split(b",") if b"=" in f)
        if fields.get(b"r") != nonce or fields.get(b"c") != base64.b64encode(b"n,,"):
            return await refuse("535 5.7.8 Nonce or channel binding do not match")
        salted = hashlib.pbkdf2_hmac("sha256", PASSWORD, SALT, ITERATIONS)
        client_key = mac(salted, b"Client Key")
        auth_message = bare + b"," + server_first + b"," + without_proof
        signature = mac(h(client_key), auth_message)
        expected = bytes(a ^ b for a, b in zip(client_key, signature))
        ok = user == USER and base64.b64decode(proof) == expected
        REPORT.append(f"auth SCRAM-SHA-256 {user} {'proof-ok' if ok else 'proof-wrong'}")
        if not ok:
            return await refuse("535 5.7.8 Authentication credentials invalid")
        server_signature = bytearray(mac(mac(salted, b"Server Key"), auth_message))
        if MODE == "wrong-signature":
            server_signature[0] ^= 1
        answer = await server.challenge_auth(b"v=" + base64.b64encode(bytes(server_signature)))
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        return AuthResult(success=True, handled=False)


serve_one_session(Handler(), CERTS, DEADLINE, REPORT, "scram.test", auth_exclude_mechanism=["LOGIN", "PLAIN"])
