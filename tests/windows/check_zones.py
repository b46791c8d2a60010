#!/usr/bin/python3
"""Checks the Date lines that korvex.exe wrote under Wine in the system's
zones (the windows stage's date-zones step): Python's email package reads
each as the instant of its send, at the offset that the zone has then, and
the line names no long Windows zone name.

    check_zones.py RECORD-DIR FIRST-SECOND LAST-SECOND ZONE...
"""
import email
import email.policy
import glob
import json
import os
import sys
from zoneinfo import ZoneInfo


def main():
    record_dir, first, last, zones = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
    dates = {}
    for path in sorted(glob.glob(os.path.join(record_dir, "session-*.json"))):
        with open(path, encoding="utf-8") as f:
            for text in json.load(f)["messages"]:
                message = email.message_from_string(text, policy=email.policy.default)
                dates[str(message["Subject"]).removeprefix("zone-")] = message["Date"]
    failures = 0
    for zone in zones:
        date = dates.get(zone)
        if date is None:
            print(f"FAIL {zone}: no message")
            failures += 1
            continue
        moment = date.datetime
        expected = moment.astimezone(ZoneInfo(zone)).utcoffset()
        ok = (not date.defects and first - 5 <= moment.timestamp() <= last + 5 and moment.utcoffset() == expected
              and "Standard Time" not in str(date))
        print(f"{'ok  ' if ok else 'FAIL'} {zone}: {date} (offset {moment.utcoffset()}, the zone's {expected})")
        failures += 0 if ok else 1
    print(f"check_zones: {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
