#!/usr/bin/env python3
"""Checks, on the relay's side, the sends that the Windows tests made.

The script tests and the C++ host send through KORVEX32.OCX under Wine to
relay.py, which records every session. Each send is found by its subject
(or, for refused ones, by the address that was refused) and checked: the
envelope, the header lines, the body as it went over the wire, and every
attachment decoded and compared with the file it was made from.

    check_sends.py RECORD-DIR TEXT-FILE BINARY-FILE
"""

import base64
import email
import email.header
import email.policy
import glob
import json
import os
import re
import sys

failures = []


def check(what, ok):
    if not ok:
        failures.append(what)
        print(f"FAIL {what}")
    else:
        print(f"ok   {what}")
    return ok


def header_and_body(text):
    head, _, body = text.partition("\r\n\r\n")
    return head.split("\r\n"), body


def attachments(message):
    """Name -> decoded bytes of every base64 part of a multipart message."""
    head, body = header_and_body(message)
    match = re.search(r'Boundary = "([^"]+)"', "\r\n".join(head))
    if not match:
        return {}
    delimiter = "--" + match.group(1)
    found = {}
    for part in body.split("\r\n" + delimiter)[1:]:
        if part.startswith("--"):
            break  # the closing delimiter
        lines, content = header_and_body(part.lstrip("\r\n"))
        headers = "\r\n".join(lines)
        name = re.search(r'name="([^"]+)"', headers)
        if name and "BASE64" in headers.upper():
            found[name.group(1)] = base64.b64decode("".join(content.split()))
    return found


def subject_of(record):
    for message in record["messages"]:
        for line in header_and_body(message)[0]:
            if line.startswith("Subject: "):
                return line[len("Subject: "):]
    return None


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    record_dir, text_file, binary_file = sys.argv[1:]
    with open(text_file, "rb") as handle:
        text_bytes = handle.read()
    with open(binary_file, "rb") as handle:
        binary_bytes = handle.read()
    text_name, binary_name = os.path.basename(text_file), os.path.basename(binary_file)

    records = []
    for path in sorted(glob.glob(os.path.join(record_dir, "session-*.json"))):
        with open(path, encoding="utf-8") as handle:
            records.append(json.load(handle))

    def by_subject(marker):
        found = [r for r in records if (subject_of(r) or "").find(marker) >= 0]
        check(f"one session with the subject {marker!r} (found {len(found)})", len(found) == 1)
        return found[0] if found else None

    def by_command(marker):
        return [r for r in records if any(marker in command for command in r["commands"])]

    # VBScript: two attachments, every optional header line, a text through
    # the ANSI code page, a line that begins with a dot.
    vbs = by_subject("vbs-attachments")
    if vbs:
        check("vbs: the envelope", vbs["commands"] == [
            "HELO vbs.korvex.test", "MAIL FROM:<vbs@korvex.test>", "RCPT TO:<anna@korvex.test>",
            "RCPT TO:<copy@korvex.test>", "RCPT TO:<hidden@korvex.test>", "DATA", "QUIT"])
        message = vbs["messages"][0]
        head, body = header_and_body(message)
        # The script's euro sign is beyond ISO-8859-1: UTF-8, whatever the code page holds.
        check("vbs: the euro sign went out in UTF-8", subject_of(vbs).startswith("=?utf-8?Q? ") and
              "=E2=82=AC" in subject_of(vbs))
        for line in ["To: anna@korvex.test", "Cc: copy@korvex.test", "Reply-To: reply@korvex.test",
                     "X-Mailer: <VBScript test>", "X-Script: vbscript ", "MIME-Version: 1.0"]:
            check(f"vbs: the header line {line!r}", line in head)
        check("vbs: From names the sender", any(l.startswith("From: vbs@korvex.test") for l in head))
        check("vbs: a Date line", any(l.startswith("Date: ") for l in head))
        check("vbs: the leading dot is doubled on the wire", "\r\n..a line that begins with a dot\r\n" in body)
        check("vbs: the body's euro sign, quoted-printable UTF-8",
              "\r\nPrice: =E2=82=AC\r\n" in body and 'charset="utf-8"' in message)
        parts = attachments(message)
        check("vbs: the text attachment", parts.get(text_name) == text_bytes)
        check("vbs: the binary attachment", parts.get(binary_name) == binary_bytes)

    # VBScript: the texts beyond the code page, read back by Python's email package.
    unicode = by_subject("vbs-unicode")
    if unicode:
        text = "Zo\u00eb \u20ac \U0001F600 \u65e5\u672c"
        parsed = email.message_from_bytes(unicode["messages"][0].encode("latin-1"), policy=email.policy.default)
        plain = email.message_from_bytes(unicode["messages"][0].encode("latin-1"))
        body_part, attachment = parsed.get_payload()
        check("vbs unicode: the subject", str(parsed["Subject"]).lstrip(" ") == "vbs-unicode " + text)
        check("vbs unicode: the sender's name",
              str(email.header.make_header(email.header.decode_header(plain["From"]))) ==
              "vbs@korvex.test ( " + text + ")")
        check("vbs unicode: the body", body_part.get_content().rstrip("\n") == text and
              body_part.get_content_charset() == "utf-8")
        check("vbs unicode: the attachment's name", attachment.get_filename() == text + ".txt")
        check("vbs unicode: the attachment", attachment.get_payload(decode=True) == b"unicode name\r\n")
        check("vbs unicode: the disposition notification",
              str(parsed["Disposition-Notification-To"]) == "vbs@korvex.test")

    # VBScript: a subject and a sender's name that one encoded word each
    # would have made a line beyond 998 characters, folded into several words
    # and read back whole.
    long = by_subject("vbs-long")
    if long:
        message = long["messages"][0]
        head, _ = header_and_body(message)
        check("vbs long: every line within 998 characters",
              max(len(line) for line in message.split("\r\n")) <= 998)
        check("vbs long: the subject is folded", sum(1 for line in head if "=?" in line) > 2)
        parsed = email.message_from_bytes(message.encode("latin-1"), policy=email.policy.default)
        plain = email.message_from_bytes(message.encode("latin-1"))
        check("vbs long: the subject", str(parsed["Subject"]).lstrip(" ") == "vbs-long " + "\u20ac" * 120)
        check("vbs long: the sender's name",
              "\u00e9" * 340 in str(email.header.make_header(email.header.decode_header(plain["From"]))))

    kept = by_subject("vbs-by-name")
    if kept:
        check("vbs by name: the attachment", attachments(kept["messages"][0]).get(text_name) == text_bytes)

    refused_sender = by_command("refuse-mail@")
    check("vbs: one session with the refused sender", len(refused_sender) == 1)
    if refused_sender:
        check("vbs: nothing after the refused MAIL FROM",
              refused_sender[0]["commands"][-1].startswith("MAIL FROM:") and not refused_sender[0]["messages"])
    check("no session got an address with a line break", not by_command("mallory@"))

    js = by_subject("js-send")
    if js:
        check("js: the envelope", js["commands"][:3] == [
            "HELO js.korvex.test", "MAIL FROM:<js@korvex.test>", "RCPT TO:<bert@korvex.test>"])
        check("js: the binary attachment", attachments(js["messages"][0]).get(binary_name) == binary_bytes)
        check("js: the body", "\r\nHello from JScript.\r\n" in js["messages"][0])

    host = by_subject("host events")
    if host:
        check("host: two recipients", host["commands"][2:4] == [
            "RCPT TO:<anna@korvex.test>", "RCPT TO:<bert@korvex.test>"])
        check("host: the text attachment", attachments(host["messages"][0]).get(text_name) == text_bytes)
    prepared = by_subject("host prepared")
    if prepared:
        check("host prepared: the envelope from its header", prepared["commands"] == [
            "HELO host.korvex.test", "MAIL FROM:<prepared@korvex.test>", "RCPT TO:<anna@korvex.test>",
            "RCPT TO:<hidden@korvex.test>", "DATA", "QUIT"])
        check("host prepared: as it stands, CR LF and dots doubled, no Bcc, Date and Message-ID added",
              re.fullmatch(r"From: Prepared <prepared@korvex\.test>\r\nTo: anna@korvex\.test\r\n"
                           r"Subject: host prepared\r\nDate: [^\r\n]+\r\nMessage-ID: <[0-9a-f]{32}@korvex\.test>\r\n"
                           r"\r\n\.\.\r\nline\r\n", prepared["messages"][0]) is not None)
    by_subject("host leaving sink")
    by_subject("host released")

    refused_recipients = by_command("refuse-rcpt@")
    check(f"two sessions with a refused recipient (found {len(refused_recipients)})", len(refused_recipients) == 2)
    for record in refused_recipients:
        check("nothing after the refused RCPT TO", record["commands"][-1].startswith("RCPT TO:") and not record["messages"])

    # KeepConnection: fifty messages in one session, one HELO, one QUIT.
    kept = by_subject("vbs-kept ")
    if kept:
        subjects = [str(email.header.make_header(email.header.decode_header(line[len("Subject: "):]))).strip()
                    for message in kept["messages"] for line in header_and_body(message)[0]
                    if line.startswith("Subject: ")]
        check("vbs kept: fifty messages in order", subjects == [f"vbs-kept {n}" for n in range(1, 51)])
        check("vbs kept: one HELO, then MAIL, RCPT, DATA per message, then QUIT", kept["commands"] == (
            ["HELO vbs.korvex.test"] + ["MAIL FROM:<vbs@korvex.test>", "RCPT TO:<anna@korvex.test>", "DATA"] * 50 +
            ["QUIT"]))
        check("vbs kept: ended by QUIT", kept.get("ended") == "quit")

    # Every session is one of those above: no test sent anything else.
    check(f"thirteen sessions in all (found {len(records)})", len(records) == 13)
    print(f"check_sends: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
