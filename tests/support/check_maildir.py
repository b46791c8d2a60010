#!/usr/bin/python3
"""Checks what a Postfix instance delivered into a Maildir for one message.

  check_maildir.py MAILDIR SUBJECT BODY-FILE RECIPIENT...

The messages whose Subject is SUBJECT must be one for each RECIPIENT (the
X-Original-To line that Postfix's local delivery adds tells them apart),
none may carry a Bcc line, and the body of each, decoded, must be the bytes
of BODY-FILE (a missing last line end aside). "-" as BODY-FILE: the body is
not compared. Waits up to 30 seconds for the deliveries.
"""
import email
import email.policy
import os
import sys
import time


def messages(maildir, subject):
    found = []
    new = os.path.join(maildir, "new")
    if not os.path.isdir(new):
        return found
    for name in sorted(os.listdir(new)):
        with open(os.path.join(new, name), "rb") as f:
            message = email.message_from_binary_file(f, policy=email.policy.compat32)
        if message.get("Subject", "") == subject:
            found.append(message)
    return found


def main():
    maildir, subject, body_file = sys.argv[1:4]
    recipients = sorted(sys.argv[4:])
    deadline = time.time() + 30
    while True:
        found = messages(maildir, subject)
        if len(found) >= len(recipients) or time.time() > deadline:
            break
        time.sleep(0.2)
    failures = []
    reached = sorted(m.get("X-Original-To", "") for m in found)
    if reached != recipients:
        failures.append("delivered to %s, not %s" % (reached, recipients))
    for message in found:
        if any(name.lower() == "bcc" for name in message.keys()):
            failures.append("a Bcc line reached %s" % message.get("X-Original-To"))
    if body_file != "-":
        with open(body_file, "rb") as f:
            expected = f.read().rstrip(b"\n")
        for message in found:
            part = message
            while part.is_multipart():
                part = part.get_payload(0)
            body = part.get_payload(decode=True).replace(b"\r\n", b"\n").rstrip(b"\n")
            if body != expected:
                failures.append("the body that reached %s differs: %r" % (message.get("X-Original-To"), body[:300]))
    if failures:
        for failure in failures:
            print("FAIL %s: %s" % (subject, failure))
        sys.exit(1)
    print("ok   %s: delivered intact to %s, no Bcc line" % (subject, ", ".join(recipients)))


main()
