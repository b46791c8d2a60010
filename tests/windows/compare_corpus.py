#!/usr/bin/env python3
"""Compares the two runs of the mail script corpus (tests/windows/corpus).

Each script ran once through `korvex run` with the Linux control and once
through Wine's cscript with KORVEX32.OCX, against the same recording relay.
For each the runs left, in WORK/linux and WORK/wine: NAME.out (its output),
NAME.status (its exit status) and NAME.sessions (the relay's session
files it made, one a line). Their output, exit status and what the relay
received must agree line for line, apart from what corpus/masks.tsv names.
Where Wine's script host is wrong, NAME.wine.out beside the script holds
the output the Windows host gives, and the Linux run is held to it.

    compare_corpus.py CORPUS WORK
"""

import json
import os
import re
import sys


def load_masks(corpus):
    masks = []
    with open(os.path.join(corpus, "masks.tsv"), encoding="utf-8") as table:
        for line in table:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            pattern, replacement = line.split("\t")
            masks.append((re.compile(pattern), replacement))
    return masks


def masked(lines, masks):
    text = "\n".join(lines)
    for boundary in set(re.findall(r'boundary\s*=\s*"([^"]+)"', text, re.IGNORECASE)):
        text = text.replace(boundary, "<boundary>")
    out = []
    for line in text.split("\n"):
        for pattern, replacement in masks:
            line = pattern.sub(replacement, line)
        out.append(line)
    return out


def read_lines(path):
    with open(path, encoding="latin-1") as source:
        return [line.rstrip("\r\n") for line in source.read().replace("\r\n", "\n").split("\n")]


def relay_lines(run_dir, name):
    lines = []
    with open(os.path.join(run_dir, name + ".sessions"), encoding="utf-8") as listing:
        for session in filter(None, (line.strip() for line in listing)):
            with open(session, encoding="utf-8") as record_file:
                record = json.load(record_file)
            lines.append("-- session")
            lines.extend("C: " + command for command in record["commands"])
            for message in record["messages"]:
                lines.append("-- message")
                lines.extend(message.split("\r\n"))
    return lines


def differ(what, expected, got):
    print(f"  {what} differ:")
    for i in range(max(len(expected), len(got))):
        a = expected[i] if i < len(expected) else "<none>"
        b = got[i] if i < len(got) else "<none>"
        if a != b:
            print(f"    line {i + 1}: wine {a!r}")
            print(f"    line {i + 1}: linux {b!r}")
            return


def main(corpus, work):
    masks = load_masks(corpus)
    failures = 0
    for script in sorted(f for f in os.listdir(corpus) if f.endswith(".vbs")):
        name = script[:-4]
        linux_dir, wine_dir = os.path.join(work, "linux"), os.path.join(work, "wine")
        linux_out = masked(read_lines(os.path.join(linux_dir, name + ".out")), masks)
        linux_status = read_lines(os.path.join(linux_dir, name + ".status"))[0]
        written = os.path.join(corpus, name + ".wine.out")
        ok = True
        if os.path.exists(written):
            # Wine's WScript.CreateObject binds no events and ends the
            # script silently; the Windows host's output is written down.
            expected_out = masked(read_lines(written), masks)
            expected_status = "0"
            expected_relay = linux_relay = []
        else:
            expected_out = masked(read_lines(os.path.join(wine_dir, name + ".out")), masks)
            expected_status = read_lines(os.path.join(wine_dir, name + ".status"))[0]
            expected_relay = masked(relay_lines(wine_dir, name), masks)
            linux_relay = masked(relay_lines(linux_dir, name), masks)
        print(f"{name}:")
        if expected_out != linux_out:
            differ("outputs", expected_out, linux_out)
            ok = False
        if expected_status != linux_status:
            print(f"  exit statuses differ: wine {expected_status}, linux {linux_status}")
            ok = False
        if expected_relay != linux_relay:
            differ("what the relay received", expected_relay, linux_relay)
            ok = False
        if ok:
            sessions = len([line for line in linux_relay if line == "-- session"])
            print(f"  ok ({len(linux_out)} lines of output, exit {linux_status}, {sessions} relay sessions)")
        else:
            failures += 1
    print(f"corpus: {failures} of the scripts differ")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
