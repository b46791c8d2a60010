#!/usr/bin/env python3
"""Lists the tests that skipped, from the XML reports that the test programs
wrote (GTEST_OUTPUT=xml:DIR/), and fails when skips are not allowed.

    check_skips.py DIR [--require-all]
    check_skips.py DIR --summary [FAILED_STAGE...]

A test that needs root or a tool skips visibly, with its reason. Where every
tool is installed and the run has root (CI), nothing may skip: with
--require-all any skip fails the run.
"""

import pathlib
import sys
import xml.etree.ElementTree as ElementTree


def skipped(directory):
    found = []
    for report in sorted(pathlib.Path(directory).glob("*.xml")):
        try:
            root = ElementTree.parse(report).getroot()
        except ElementTree.ParseError as error:
            found.append((report.name, "(unreadable report)", str(error)))
            continue
        for case in root.iter("testcase"):
            marker = case.find("skipped")
            if case.get("result") == "skipped" or marker is not None:
                reason = marker.get("message", "") if marker is not None else ""
                found.append((report.stem, f"{case.get('classname')}.{case.get('name')}", reason.strip()))
    return found


def outcomes(directory):
    """Counts the test cases of every report: (passed, failed, failed programs)."""
    passed = failed = 0
    failing_programs = set()
    for report in sorted(pathlib.Path(directory).glob("*.xml")):
        try:
            root = ElementTree.parse(report).getroot()
        except ElementTree.ParseError:
            continue
        for case in root.iter("testcase"):
            if case.find("skipped") is not None or case.get("result") == "skipped":
                continue
            if case.find("failure") is not None or case.find("error") is not None:
                failed += 1
                failing_programs.add(report.stem)
            else:
                passed += 1
    return passed, failed, failing_programs


def summary(directory, failed_stages):
    """The run's closing line. A stage that failed without a failing test case
    of its own (a build, a checker script) counts as one failure."""
    passed, failed, _ = outcomes(directory)
    failed = max(failed, len(failed_stages))
    if failed_stages:
        print(f"failed: {' '.join(failed_stages)}")
    print(f"{passed} passed, {failed} failed")
    return 0


def main(arguments):
    if not arguments:
        print(__doc__)
        return 64
    directory = arguments[0]
    if arguments[1:2] == ["--summary"]:
        return summary(directory, arguments[2:])
    require_all = "--require-all" in arguments[1:]
    found = skipped(directory)
    for program, test, reason in found:
        print(f"skipped: {program}: {test}: {reason}")
    if found and require_all:
        print(f"check_skips: {len(found)} test(s) skipped where every test must run")
        return 1
    if found:
        print(f"check_skips: {len(found)} test(s) skipped (allowed without root or CI)")
    else:
        print("check_skips: no test skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
