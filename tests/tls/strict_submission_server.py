#!/usr/bin/python3
"""A strict submission peer: aiosmtpd with STARTTLS required before
anything else and authentication required before mail.

Usage: strict_submission_server.py CERT_DIR USER PASSWORD DEADLINE_SECONDS
Prints "port N" once listening; after one session (or the deadline) prints
"auth MECHANISM USER" for each authentication it accepted, "refused USER"
for each it refused, "message N" with the size of each message, and "end".
"""

import sys
import logging

# aiosmtpd logs a warning about its own deprecated attribute on every AUTH.
logging.getLogger("mail.log").setLevel(logging.ERROR)

try:
    from aiosmtpd.smtp import AuthResult, LoginPassword
    from one_submission_session import serve_one_session
except ImportError as error:  # the test reports this as a missing server
    print("unavailable:", error, flush=True)
    sys.exit(3)

CERTS, USER, PASSWORD, DEADLINE = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
REPORT = []


def authenticate(server, session, envelope, mechanism, auth_data):
    if not isinstance(auth_data, LoginPassword):
        return AuthResult(success=False, handled=False)
    user = auth_data.login.decode("latin-1")
    ok = user == USER and auth_data.password.decode("latin-1") == PASSWORD
    REPORT.append(f"auth {mechanism} {user}" if ok else f"refused {user}")
    return AuthResult(success=ok)


class Handler:
    async def handle_DATA(self, server, session, envelope):
        REPORT.append(f"message {len(envelope.content)}")
        return "250 2.0.0 Ok: queued"


serve_one_session(Handler(), CERTS, DEADLINE, REPORT, "strict.test", authenticator=authenticate)
