"""Verifies DKIM signatures with two verifiers that the project did not write:
dkimpy (Debian's python3-dkim, the library behind its dkimverify) and
OpenDKIM's test mode (opendkim -t), each given the public keys from a file
instead of DNS.

Usage: dkim_verify.py MANIFEST, where MANIFEST is JSON:
  {"keys": {"sel._domainkey.example.org": "v=DKIM1; k=rsa; p=..."},
   "messages": [{"name": "...", "path": "...", "expect": "pass" | "fail"}]}
Each message file holds the data phase as the relay received it (with the
doubled leading dots of the transport). Prints "ok NAME" per message whose
verdicts both match, else "problem NAME: ..."; then "problems N".
"""
import json
import os
import subprocess
import sys
import tempfile

import dkim
import dkim.dnsplug

manifest = json.load(open(sys.argv[1], encoding="utf-8"))
keys = manifest["keys"]


def txt(name, timeout=5):
    return keys.get(name.rstrip("."))


dkim.dnsplug._get_txt = txt

# The verifiers' files go with the run that made them.
scratch = tempfile.TemporaryDirectory(prefix="korvex-dkim-")
work = scratch.name
key_table = os.path.join(work, "keys")
with open(key_table, "w") as f:
    for name, record in keys.items():
        f.write(f"{name} {record}\n")
conf = os.path.join(work, "opendkim.conf")
with open(conf, "w") as f:
    f.write(f"Mode v\nTestPublicKeys {key_table}\nSyslog no\nAlwaysAddARHeader yes\n")

problems = 0
for message in manifest["messages"]:
    with open(message["path"], "rb") as f:
        received = f.read()
    # The transport's doubled leading dots are not part of the message.
    lines = received.split(b"\r\n")
    data = b"\r\n".join(line[1:] if line.startswith(b"..") else line for line in lines)
    plain = os.path.join(work, "message.eml")
    with open(plain, "wb") as f:
        f.write(data)
    try:
        dkimpy = "pass" if dkim.verify(data) else "fail"
    except Exception as error:  # a verifier that cannot even read it: fail
        dkimpy = f"fail ({error})"
    run = subprocess.run(["opendkim", "-x", conf, "-vvv", "-t", plain], capture_output=True, text=True)
    said = run.stdout + run.stderr
    if "verification (" in said and ") succeeded" in said:
        opendkim = "pass"
    elif "dkim=fail" in said or "verification failed" in said or "failed" in said:
        opendkim = "fail"
    else:
        opendkim = "none: " + said.strip().replace("\n", " / ")[:300]
    expect = message["expect"]
    if dkimpy.split(" ")[0] == expect and opendkim == expect:
        print("ok", message["name"])
    else:
        problems += 1
        print(f"problem {message['name']}: expected {expect}, dkimpy {dkimpy}, opendkim {opendkim}")
print("problems", problems)
