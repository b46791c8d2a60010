#!/usr/bin/python3
"""Checks, on the relay's side, the messages that KORVEX32.OCX signed under
Wine (tests/windows/scripts/dkim_test.vbs): each of the sessions' messages,
the one that SendMessageFile sent from a file among them, verifies with
dkimpy and OpenDKIM (tests/support/dkim_verify.py, the public keys given
without DNS), and fails with both once a body byte or a signed header field
has been changed.

    check_dkim.py RECORD-DIR KEY-DIR
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def public_record(key_file):
    der = subprocess.run(["openssl", "pkey", "-in", key_file, "-pubout", "-outform", "DER"],
                         capture_output=True, check=True).stdout
    import base64
    return "v=DKIM1; k=rsa; p=" + base64.b64encode(der).decode("ascii")


def main():
    record_dir, key_dir = sys.argv[1], sys.argv[2]
    keys = {f"{name}._domainkey.sign.korvex.test": public_record(os.path.join(key_dir, f"{name}.pem"))
            for name in ("rsa1024", "rsa2048", "rsa4096")}
    messages = []
    for path in sorted(glob.glob(os.path.join(record_dir, "session-*.json"))):
        with open(path, encoding="utf-8") as f:
            messages += json.load(f)["messages"]
    # The verifiers' files go with the run that made them.
    scratch = tempfile.TemporaryDirectory(prefix="korvex-wine-dkim-")
    work = scratch.name
    entries = []
    for number, message in enumerate(messages):
        data = message.encode("latin-1")
        selector = next((s for s in ("rsa1024", "rsa2048", "rsa4096") if f"s={s};" in message), "none")
        variants = [("as received", data, "pass"),
                    ("a body byte changed", data.replace(b"Signed under Wine.", b"Signed under Wind."), "fail"),
                    ("the To field changed", data.replace(b"\r\nTo: anna@", b"\r\nTo: mallory@", 1), "fail")]
        for label, content, expect in variants:
            file = os.path.join(work, f"message-{number}-{len(entries)}.eml")
            with open(file, "wb") as out:
                out.write(content)
            entries.append({"name": f"{selector}: {label}", "path": file, "expect": expect})
    manifest = os.path.join(work, "manifest.json")
    with open(manifest, "w", encoding="utf-8") as out:
        json.dump({"keys": keys, "messages": entries}, out)
    run = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests", "support", "dkim_verify.py"), manifest],
                         capture_output=True, text=True)
    print(run.stdout + run.stderr, end="")
    signed = sorted({entry["name"].split(":")[0] for entry in entries})
    print(f"signed messages: {signed}")
    # The prepared message went signed, its signature line first and its Bcc line left out.
    prepared = [m for m in messages if "\r\nSubject: a prepared message under wine\r\n" in m]
    prepared_ok = len(prepared) == 1 and prepared[0].startswith("DKIM-Signature: ") and "\r\nBcc:" not in prepared[0]
    print(f"prepared message: {'signed' if prepared_ok else 'MISSING or unsigned'}")
    ok = (run.returncode == 0 and "problems 0" in run.stdout and signed == ["rsa1024", "rsa2048", "rsa4096"]
          and prepared_ok)
    print("check_dkim: " + ("all verified" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
