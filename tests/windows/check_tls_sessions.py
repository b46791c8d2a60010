#!/usr/bin/env python3
"""Checks the SMTP sessions that tls_peers.py recorded for tls_test.vbs.

  check_tls_sessions.py DIRECTORY

Through STARTTLS only EHLO and STARTTLS go out in the clear and everything
from the second EHLO on goes over TLS; with TLS from the first byte nothing
goes in the clear; both authenticate with the right AUTH PLAIN before MAIL
and deliver their message intact. To the relay with the wrong name nothing
goes out after STARTTLS at all, nor to the relays that put plain text
after their 220 to STARTTLS. Sessions of other hosts (whose EHLO names
another domain than the script's) are left out.
"""

import glob
import sys

MESSAGE_BODY = ["Sent over TLS from VBScript.", "..a line that begins with a dot"]


def sessions(directory):
    found = {}
    for path in sorted(glob.glob(f"{directory}/smtp-*.txt")):
        with open(path, encoding="latin-1") as source:
            lines = source.read().splitlines()
        found.setdefault(lines[0], []).append(lines[1:])
    return found


def commands(record):
    return [line for line in record if line.startswith(("plain ", "tls "))]


def message(record):
    if "--- message" not in record:
        return []
    return record[record.index("--- message") + 1:record.index("--- end")]


def check_delivery(name, record, expected_start, subject, problems):
    sent = commands(record)
    if sent[:len(expected_start)] != expected_start:
        problems.append(f"{name}: the session began {sent[:len(expected_start)]}, expected {expected_start}")
    rest = sent[len(expected_start):]
    verbs = [line.split(" ")[1].upper() for line in rest]
    if verbs != ["MAIL", "RCPT", "DATA", "QUIT"] or not all(line.startswith("tls ") for line in rest):
        problems.append(f"{name}: after AUTH the session went {rest}")
    content = message(record)
    if f"Subject: {subject}" not in content:
        problems.append(f"{name}: the message has no subject {subject!r}: {content[:12]}")
    body = content[content.index("") + 1:] if "" in content else []
    if body[:len(MESSAGE_BODY)] != MESSAGE_BODY:
        problems.append(f"{name}: the message body is {body}, expected {MESSAGE_BODY}")


def of_the_script(record):
    sent = commands(record)
    return bool(sent) and sent[0].split(" ", 1)[1] == "EHLO vbs.korvex.test"


def main():
    found = {name: [record for record in records if of_the_script(record)]
             for name, records in sessions(sys.argv[1]).items()}
    problems = []
    for name in ("smtp-starttls", "smtp-implicit", "smtp-wrongname", "smtp-inject-same", "smtp-inject-later"):
        if len(found.get(name, [])) != 1:
            problems.append(f"{name}: {len(found.get(name, []))} sessions, expected 1")
    if not problems:
        check_delivery("smtp-starttls", found["smtp-starttls"][0],
                       ["plain EHLO vbs.korvex.test", "plain STARTTLS", "tls EHLO vbs.korvex.test",
                        "tls AUTH PLAIN <right>"], "vbs-starttls", problems)
        check_delivery("smtp-implicit", found["smtp-implicit"][0],
                       ["tls EHLO vbs.korvex.test", "tls AUTH PLAIN <right>"], "vbs-implicit", problems)
        for name in ("smtp-wrongname", "smtp-inject-same", "smtp-inject-later"):
            sent = commands(found[name][0])
            if sent != ["plain EHLO vbs.korvex.test", "plain STARTTLS"]:
                problems.append(f"{name}: the session went {sent}, expected nothing after STARTTLS")
    for problem in problems:
        print(problem)
    print("tls sessions: " + ("ok" if not problems else f"{len(problems)} problems"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
