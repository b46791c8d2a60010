#!/usr/bin/env python3
"""Checks, on the relays' side, the kept pipelined sends of the windows
stage's pipelining step (tests/windows/scripts/pipelining_test.vbs): for each
relay one session, its commands grouped in the flights that the control
should send there, ended by QUIT, and each message as it was written, its
attachment the file it was made from.

    check_pipelining.py TEXT-FILE LOCKSTEP-RECORDS PIPELINING-RECORDS CHUNKING-RECORDS
"""

import email.header
import glob
import json
import os
import sys

from check_sends import attachments, header_and_body

failures = []
SENDER = "MAIL FROM:<pipe@korvex.test>"
RECIPIENTS = {1: ["anna@korvex.test"], 2: ["anna@korvex.test"],
              3: ["anna@korvex.test", "copy@korvex.test", "hidden@korvex.test"], 4: ["anna@korvex.test"]}


def check(what, ok):
    print(f"{'ok  ' if ok else 'FAIL'} {what}")
    if not ok:
        failures.append(what)
    return ok


def envelope(n):
    return [SENDER] + [f"RCPT TO:<{address}>" for address in RECIPIENTS[n]]


def expected_flights(kind, messages):
    """The flights a kept session with Pipelining True sends to each relay:
    lock-step where the relay lists neither extension; where it lists
    PIPELINING, MAIL and RCPT in one flight, DATA with them for one
    recipient and after their replies for more (a refused one must leave
    nobody a message); with CHUNKING the message goes as BDAT in the
    envelope's flight, LAST with it for one recipient, and an empty LAST
    once the replies of more recipients are read."""
    flights = [["EHLO pipe.korvex.test"]]
    for n, message in enumerate(messages, 1):
        if kind == "lockstep":
            flights += [[command] for command in envelope(n) + ["DATA"]]
        elif kind == "pipelining" and len(RECIPIENTS[n]) == 1:
            flights.append(envelope(n) + ["DATA"])
        elif kind == "pipelining":
            flights += [envelope(n), ["DATA"]]
        elif len(RECIPIENTS[n]) == 1:
            flights.append(envelope(n) + [f"BDAT {len(message)} LAST"])
        else:
            flights += [envelope(n) + [f"BDAT {len(message)}"], ["BDAT 0 LAST"]]
    return flights + [["QUIT"]]


def main():
    text_file, directories = sys.argv[1], dict(zip(("lockstep", "pipelining", "chunking"), sys.argv[2:5]))
    with open(text_file, "rb") as f:
        text_bytes = f.read()
    for r, (kind, directory) in enumerate(directories.items()):
        records = []
        for path in sorted(glob.glob(os.path.join(directory, "session-*.json"))):
            with open(path, encoding="utf-8") as f:
                records.append(json.load(f))
        if not check(f"{kind}: one session (found {len(records)})", len(records) == 1):
            continue
        record = records[0]
        messages = record["messages"]
        check(f"{kind}: four messages (found {len(messages)})", len(messages) == 4)
        # A MAIL FROM may carry parameters of the relay's extensions.
        flights = [[command.split(" ")[0] + " " + command.split(" ")[1] if command.startswith("MAIL ") else command
                    for command in flight] for flight in record["flights"]]
        wanted = expected_flights(kind, messages)
        if not check(f"{kind}: the commands in their flights", flights == wanted):
            print(f"  got    {flights}\n  wanted {wanted}")
        check(f"{kind}: ended by QUIT", record.get("ended") == "quit")
        for n, text in enumerate(messages, 1):
            # Over DATA the dots are doubled; BDAT carries the message as it stands.
            dot = ".." if kind != "chunking" else "."
            head = header_and_body(text)[0]
            subjects = [str(email.header.make_header(email.header.decode_header(line[len("Subject: "):]))).strip()
                        for line in head if line.startswith("Subject: ")]
            check(f"{kind} {n}: the subject", subjects == [f"pipe {r} {n}"])
            check(f"{kind} {n}: ends with CR LF, no line beyond 998", text.endswith("\r\n") and
                  max(len(line) for line in text.split("\r\n")) <= 998)
            check(f"{kind} {n}: the body, dots {'doubled' if dot == '..' else 'as they stand'}",
                  f"Message {n} to relay {r}.\r\n{dot}a line that begins with a dot\r\n{dot}\r\n" in text)
            check(f"{kind} {n}: no Bcc line", not any(line.startswith("Bcc:") for line in head))
            check(f"{kind} {n}: the attachment",
                  attachments(text).get(os.path.basename(text_file)) == text_bytes)
    print(f"check_pipelining: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
