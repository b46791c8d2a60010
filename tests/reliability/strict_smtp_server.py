#!/usr/bin/python3
"""A strict SMTP server for the reliability tests.

aiosmtpd conducts the dialogue (and refuses what it refuses: command lines
over 512 octets, data lines over 1000, 8-bit commands). Besides, every byte
that a client sends is kept, and when the connection ends it is checked: no
bare CR or LF anywhere, every line ended by CR LF, the end-of-data mark only
where a message ends (nothing but QUIT after it), and the longest command and
content line are reported.

Usage: strict_smtp_server.py ADDRESS SESSIONS DEADLINE_SECONDS
Prints "port N" once listening, then, after SESSIONS connections have ended or
the deadline has passed, one "session ..." line per connection, each followed
by its "violation: ..." lines, and exits.
"""

import asyncio
import re
import sys

try:
    from aiosmtpd.smtp import SMTP
except ImportError as error:  # the test reports this as a missing server
    print("unavailable:", error, flush=True)
    sys.exit(3)

BARE = re.compile(rb"\r(?!\n)|(?<!\r)\n")


def analyse(raw):
    violations = []
    for match in list(BARE.finditer(raw))[:5]:
        kind = "CR" if raw[match.start()] == 0x0D else "LF"
        violations.append(f"bare {kind} at byte {match.start()}")
    lines = raw.split(b"\r\n")
    if lines[-1]:
        violations.append("the last line has no CR LF")
    in_data = False
    after_mark = False
    messages = 0
    commands = 0
    longest_command = 0
    longest_line = 0
    for line in lines[:-1]:
        if in_data:
            if line == b".":
                in_data = False
                after_mark = True
                messages += 1
            else:
                longest_line = max(longest_line, len(line) + 2)
            continue
        commands += 1
        longest_command = max(longest_command, len(line) + 2)
        if after_mark and line.upper() != b"QUIT":
            violations.append(f"after the end-of-data mark: {line[:60]!r}")
        after_mark = False
        if line.upper() == b"DATA":
            in_data = True
    if in_data:
        violations.append("a data phase without its end-of-data mark")
    return (f"session commands={commands} messages={messages} longest_command={longest_command} "
            f"longest_line={longest_line} violations={len(violations)}", violations)


class Sink:
    async def handle_DATA(self, server, session, envelope):
        return "250 OK: message accepted"


def main():
    address, sessions, deadline = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    reports = []
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    done = asyncio.Event()

    class Strict(SMTP):
        def connection_made(self, transport):
            self.raw = bytearray()
            super().connection_made(transport)

        def data_received(self, data):
            self.raw += data
            super().data_received(data)

        def connection_lost(self, exc):
            reports.append(analyse(bytes(self.raw)))
            super().connection_lost(exc)
            if len(reports) >= sessions:
                done.set()

    server = loop.run_until_complete(
        loop.create_server(lambda: Strict(Sink(), hostname="strict.test"), address, 0))
    print("port", server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_until_complete(asyncio.wait_for(done.wait(), deadline))
    except asyncio.TimeoutError:
        print("deadline passed", flush=True)
    server.close()
    for summary, violations in reports:
        print(summary)
        for violation in violations:
            print("violation:", violation)
    sys.stdout.flush()


main()
