#!/usr/bin/env python3
"""The windows stage's cli-batch step: `korvex.exe send --batch` sends the
lines of a JSON Lines file over one kept, pipelined session to a relay of
its own that lists PIPELINING and CHUNKING (tests/windows/relay.py).

    check_batch.py --write LIST ATTACHMENT-WINDOWS-PATH
        writes the batch file: five lines, one refused at a recipient and
        one without a recipient among them
    check_batch.py OUT ERR STATUS RECORDS ATTACHMENT
        checks what korvex.exe printed (one JSON line a message), its exit
        status and summary, and the one session the relay recorded
"""

import email
import email.header
import glob
import json
import os
import re
import sys

from check_sends import header_and_body

failures = []
SENDER = "MAIL FROM:<batch@korvex.test>"


def check(what, ok):
    print(f"{'ok  ' if ok else 'FAIL'} {what}")
    if not ok:
        failures.append(what)
    return ok


def write(path, attachment):
    lines = [
        {"to": "anna@korvex.test", "subject": "batch 1"},
        {"to": ["anna@korvex.test", "refuse-rcpt@korvex.test"], "subject": "batch 2"},
        {"to": "anna@korvex.test", "subject": "batch 3", "attach": attachment, "header": "X-Batch: 3"},
        {"subject": "batch 4"},
        {"to": "bert@korvex.test", "subject": "batch 5", "body": "Last of the batch.\r\n.a line that begins with a dot"},
    ]
    with open(path, "w", encoding="utf-8", newline="\r\n") as out:
        for line in lines:
            out.write(json.dumps(line) + "\n")
    return 0


def attachments(message):
    """Name -> decoded bytes of every attachment, as Python's email package reads them."""
    parsed = email.message_from_bytes(message.encode("latin-1"))
    return {part.get_filename(): part.get_payload(decode=True) for part in parsed.walk() if part.get_filename()}


def subject_of(message):
    head = header_and_body(message)[0]
    return [str(email.header.make_header(email.header.decode_header(line[len("Subject: "):]))).strip()
            for line in head if line.startswith("Subject: ")]


def main():
    if sys.argv[1] == "--write":
        return write(sys.argv[2], sys.argv[3])
    out_file, err_file, status, records_dir, attachment_file = sys.argv[1:6]
    with open(out_file, encoding="utf-8") as f:
        out = f.read().replace("\r", "")
    with open(err_file, encoding="utf-8", errors="replace") as f:
        err = f.read().replace("\r", "")
    with open(attachment_file, "rb") as f:
        attachment_bytes = f.read()
    print(out, end="")
    print(err, end="")

    # One report line a message, in order, as each is done.
    reports = []
    for line in out.splitlines():
        try:
            reports.append(json.loads(line))
        except ValueError:
            check(f"a report line is JSON: {line!r}", False)
    check("five report lines", [r.get("line") for r in reports] == [1, 2, 3, 4, 5])
    if len(reports) == 5:
        check("sent: 1, 3 and 5", [r.get("sent") for r in reports] == [True, False, True, False, True])
        check("line 2: refused at RCPT TO with 550, exit 69",
              reports[1].get("exit") == 69 and reports[1].get("error_no") == 550 and
              "refuse-rcpt@korvex.test" in reports[1].get("error", ""))
        check("line 4: no recipient, exit 64", reports[3].get("exit") == 64 and "no recipient" in reports[3].get("error", ""))
    check(f"exit status 69, the first failure's (got {status})", status == "69")
    check("the summary on standard error", "korvex: 3 of 5 messages sent" in err)

    records = []
    for path in sorted(glob.glob(os.path.join(records_dir, "session-*.json"))):
        with open(path, encoding="utf-8") as f:
            records.append(json.load(f))
    if check(f"one session (found {len(records)})", len(records) == 1):
        record = records[0]
        messages = record["messages"]
        check(f"three messages (found {len(messages)})", len(messages) == 3)
        flights = [[re.sub(r"^(BDAT) \d+$", r"\1 n", command) for command in flight] for flight in record["flights"]]
        sizes = [len(message) for message in messages]
        wanted = [["EHLO batch.korvex.test"]]
        if len(sizes) == 3:
            wanted += [
                [SENDER, "RCPT TO:<anna@korvex.test>", f"BDAT {sizes[0]} LAST"],
                # Two recipients: the chunk goes with the envelope, LAST
                # only after its replies; the refusal drops the chunk.
                [SENDER, "RCPT TO:<anna@korvex.test>", "RCPT TO:<refuse-rcpt@korvex.test>", "BDAT n"],
                ["RSET"],
                [SENDER, "RCPT TO:<anna@korvex.test>", f"BDAT {sizes[1]} LAST"],
                [SENDER, "RCPT TO:<bert@korvex.test>", f"BDAT {sizes[2]} LAST"],
                ["QUIT"],
            ]
        # A MAIL FROM may carry parameters of the relay's extensions.
        flights = [[command.split(" ")[0] + " " + command.split(" ")[1] if command.startswith("MAIL ") else command
                    for command in flight] for flight in flights]
        if not check("the commands in their flights", flights == wanted):
            print(f"  got    {flights}\n  wanted {wanted}")
        check("ended by QUIT", record.get("ended") == "quit")
        if len(messages) == 3:
            check("the subjects", [subject_of(m) for m in messages] == [["batch 1"], ["batch 3"], ["batch 5"]])
            check("the command line's body where a line gives none",
                  "\r\n\r\nFrom the batch.\r\n" in messages[0] and "From the batch.\r\n" in messages[1])
            check("line 5's body, its dot as it stands over BDAT",
                  "Last of the batch.\r\n.a line that begins with a dot\r\n" in messages[2])
            check("line 3's header line", "X-Batch: 3" in header_and_body(messages[1])[0])
            check("line 3's attachment, byte for byte",
                  attachments(messages[1]).get(os.path.basename(attachment_file)) == attachment_bytes)
            ids = [r.get("message_id") for r in reports if r.get("sent")] if len(reports) == 5 else []
            check("each report's message_id is its message's",
                  len(ids) == 3 and all(f"Message-ID: {i}" in header_and_body(m)[0] for i, m in zip(ids, messages)))
    print(f"check_batch: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
