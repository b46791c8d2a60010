#!/usr/bin/python3
"""A submission peer that takes only a fresh OAuth access token: aiosmtpd
with STARTTLS required, and authenticators of its own for XOAUTH2 and
OAUTHBEARER that accept the bearer token FRESH for USER and refuse any other
the way the providers do (a 334 error challenge, then 535 once the client
has answered it).

Usage: fresh_token_server.py CERT_DIR USER FRESH MODE SESSIONS DEADLINE
MODE "keep": the session goes on after a refusal, so the client may try
again in it; "close": the peer ends the connection after its 535, as some
providers do.
Prints "port N" once listening; after SESSIONS sessions (or the deadline)
prints "session N" at the start of each, "auth MECHANISM USER fresh|stale"
for each token it judged, "message N" with the size of each message, and
"end". Tokens themselves are never printed.
"""

import asyncio
import base64
import binascii
import json
import logging
import os
import ssl
import sys

logging.getLogger("mail.log").setLevel(logging.CRITICAL)

try:
    from aiosmtpd.smtp import SMTP, AuthResult, MISSING
except ImportError as error:  # the test reports this as a missing server
    print("unavailable:", error, flush=True)
    sys.exit(3)

CERTS, USER, FRESH, MODE = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
SESSIONS, DEADLINE = int(sys.argv[5]), float(sys.argv[6])
REPORT = []


def parse_xoauth2(data):
    """(user, token) of "user=U^Aauth=Bearer T^A^A", or None."""
    fields = data.split(b"\x01")
    if len(fields) < 3 or fields[-2:] != [b"", b""] or not fields[0].startswith(b"user="):
        return None
    auth = [f for f in fields[1:] if f.startswith(b"auth=")]
    if len(auth) != 1 or not auth[0].startswith(b"auth=Bearer "):
        return None
    return fields[0][5:].decode("utf-8"), auth[0][12:].decode("utf-8")


def parse_oauthbearer(data):
    """(user, token) of "n,a=U,^Ahost=H^Aport=P^Aauth=Bearer T^A^A" (RFC 7628), or None."""
    header, _, rest = data.partition(b"\x01")
    parts = header.split(b",")
    if len(parts) != 3 or parts[0] != b"n" or not parts[1].startswith(b"a="):
        return None
    fields = rest.split(b"\x01")
    if fields[-2:] != [b"", b""]:
        return None
    auth = [f for f in fields if f.startswith(b"auth=")]
    if len(auth) != 1 or not auth[0].startswith(b"auth=Bearer "):
        return None
    user = parts[1][2:].replace(b"=2C", b",").replace(b"=3D", b"=").decode("utf-8")
    return user, auth[0][12:].decode("utf-8")


class Handler:
    async def handle_DATA(self, server, session, envelope):
        REPORT.append(f"message {len(envelope.content)}")
        return "250 2.0.0 Ok: queued"

    async def judge(self, server, args, mechanism, parse, error_challenge, error_answer):
        if len(args) > 1:
            try:
                data = base64.b64decode(args[1], validate=True)
            except binascii.Error:
                await server.push("501 5.5.2 Cannot decode the response")
                return AuthResult(success=False, handled=True)
        else:
            data = await server.challenge_auth("")
            if data is MISSING:
                return AuthResult(success=False, handled=True)
        parsed = parse(data)
        if parsed is None:
            await server.push("501 5.5.2 Malformed " + mechanism + " response")
            return AuthResult(success=False, handled=True)
        user, token = parsed
        fresh = user == USER and token == FRESH
        REPORT.append(f"auth {mechanism} {user} {'fresh' if fresh else 'stale'}")
        if fresh:
            return AuthResult(success=True, handled=False)
        # The error challenge; the client answers it before the refusal.
        answer = await server.challenge_auth(json.dumps(error_challenge).encode())
        if answer is not MISSING and answer != error_answer:
            REPORT.append(f"bad answer to the error challenge of {mechanism}")
        await server.push("535 5.7.8 Username and Password not accepted")
        if MODE == "close":
            server.transport.close()
        return AuthResult(success=False, handled=True)

    async def auth_XOAUTH2(self, server, args):
        return await self.judge(server, args, "XOAUTH2", parse_xoauth2,
                                {"status": "401", "schemes": "bearer", "scope": "https://mail.example/"}, b"")

    async def auth_OAUTHBEARER(self, server, args):
        return await self.judge(server, args, "OAUTHBEARER", parse_oauthbearer,
                                {"status": "invalid_token", "scope": "https://mail.example/"}, b"\x01")


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(CERTS, "good.pem"), os.path.join(CERTS, "good.key"))
    ended = asyncio.Queue()
    started = [0]

    class Session(SMTP):
        def connection_made(self, transport):
            # Called again when STARTTLS has wrapped the connection.
            if not getattr(self, "counted", False):
                self.counted = True
                started[0] += 1
                REPORT.append(f"session {started[0]}")
            super().connection_made(transport)

        def connection_lost(self, error):
            super().connection_lost(error)
            ended.put_nowait(1)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(
        lambda: Session(Handler(), tls_context=context, require_starttls=True, auth_required=True,
                        auth_require_tls=True, auth_exclude_mechanism=["LOGIN", "PLAIN"], hostname="fresh.test"),
        "127.0.0.1", 0)
    print("port", server.sockets[0].getsockname()[1], flush=True)

    async def sessions():
        for _ in range(SESSIONS):
            await ended.get()

    try:
        await asyncio.wait_for(sessions(), DEADLINE)
    except asyncio.TimeoutError:
        pass
    server.close()
    for line in REPORT:
        print(line)
    print("end", flush=True)


asyncio.run(main())
