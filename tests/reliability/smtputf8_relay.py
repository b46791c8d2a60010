#!/usr/bin/python3
"""An SMTP relay that lists SMTPUTF8 but not 8BITMIME, for the reliability tests.

aiosmtpd conducts the dialogue; it lists SMTPUTF8 and, as it decodes the
content itself, no 8BITMIME, and then it refuses a BODY parameter on MAIL
FROM ("555"). Every message taken is read back by Python's email package
with its SMTPUTF8 policy, and reported.

Usage: smtputf8_relay.py ADDRESS MESSAGES DEADLINE_SECONDS
Prints "port N" once listening, then, after MESSAGES messages or when the
deadline has passed, for each session the extensions its EHLO listed and
for each message its envelope and header fields, one per line, and exits
once the session of the last message has ended.
"""

import asyncio
import email
import email.policy
import sys

try:
    from aiosmtpd.smtp import SMTP
except ImportError as error:  # the test reports this as a missing server
    print("unavailable:", error, flush=True)
    sys.exit(3)

sys.stdout.reconfigure(encoding="utf-8")


def main():
    address, messages, deadline = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    lines = []
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    done = asyncio.Event()

    class Relay:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            # A hook of EHLO greets the session itself.
            session.host_name = hostname
            lines.append("ehlo " + " ".join(line[4:] for line in responses[1:]))
            return responses

        async def handle_DATA(self, server, session, envelope):
            # Strictly UTF-8, with its lines ended as the parser of text expects.
            text = envelope.original_content.decode("utf-8").replace("\r\n", "\n")
            message = email.message_from_string(text, policy=email.policy.SMTPUTF8)
            lines.append("mail from " + envelope.mail_from + " " + " ".join(envelope.mail_options))
            lines.append("rcpt to " + " ".join(envelope.rcpt_tos))
            for field in ("From", "To", "Reply-To"):
                if message[field] is not None:
                    lines.append(field.lower() + " " + " ".join(a.addr_spec for a in message[field].addresses))
            lines.append("subject " + str(message["Subject"]).lstrip(" "))
            lines.append("body " + message.get_content().rstrip("\n"))
            return "250 OK: message accepted"

    class Counting(SMTP):
        # Ends once the session of the last message has ended.
        def connection_lost(self, exc):
            super().connection_lost(exc)
            if sum(line.startswith("mail from ") for line in lines) >= messages:
                done.set()

    server = loop.run_until_complete(loop.create_server(
        lambda: Counting(Relay(), hostname="utf8.test", decode_data=True, enable_SMTPUTF8=True), address, 0))
    print("port", server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_until_complete(asyncio.wait_for(done.wait(), deadline))
    except asyncio.TimeoutError:
        print("deadline passed", flush=True)
    server.close()
    for line in lines:
        print(line)
    sys.stdout.flush()


main()
