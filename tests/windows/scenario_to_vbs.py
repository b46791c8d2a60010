#!/usr/bin/env python3
"""Translates a shared scenario (tests/scenarios/*.kvs) into VBScript.

The scenario language is the line language of `korvex run`; VBScript reads
it almost as it stands. Two things change: member names, written bare, get
the control in front of them ("Subject" becomes "ctl.Subject"), and
"Print expr" becomes a call that prints the value as a JSON literal. Every
statement runs under On Error Resume Next and reports an automation error
as "Error 0x<code> <description>", as `korvex run` does. (Wine's VBScript
has no Execute, so the script is translated before it runs, not inside it.)

    scenario_to_vbs.py SCENARIO.kvs OUTPUT.vbs
"""

import os
import re
import sys

# Words of the language that are no members of the control.
KEYWORDS = {"true", "false", "vbcr", "vblf", "vbcrlf", "vbtab", "chr", "string", "call", "print"}
END_MARK = "<<end of scenario>>"

PRELUDE = """' Written by scenario_to_vbs.py from {source}: change the scenario, not this.
On Error Resume Next
Dim ctl
Set ctl = CreateObject("KORVEX.KorvexCtrl.1")
If Err.Number <> 0 Then
  WScript.Echo "cannot create KORVEX.KorvexCtrl.1: " & Err.Description
  WScript.Quit 3
End If
"""

EPILOGUE = """WScript.Echo "{end}"
WScript.Quit 0

"""

# The procedures that the statements call, in VBScript.
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenario_support.vbs")

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def translate_expression(text, line_number):
    """The text with "ctl." before every member name; strings stay as they are."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == '"':
            end = i + 1
            while True:
                end = text.find('"', end)
                if end < 0:
                    raise SyntaxError(f"line {line_number}: a string without its closing quote")
                if end + 1 < len(text) and text[end + 1] == '"':
                    end += 2
                    continue
                break
            out.append(text[i:end + 1])
            i = end + 1
        elif c == "'":
            break  # a comment runs to the end of the line
        else:
            match = IDENTIFIER.match(text, i)
            if match:
                word = match.group(0)
                after_dot = out and out[-1].endswith(".")
                if word.lower() not in KEYWORDS and not after_dot:
                    out.append("ctl.")
                out.append(word)
                i = match.end()
            else:
                out.append(c)
                i += 1
    return "".join(out).rstrip()


def translate_statement(line, line_number):
    stripped = translate_expression(line.strip(), line_number).strip()
    if not stripped:
        return None
    match = re.match(r"(?i)(print\b|\?)\s*(.*)$", stripped)
    if match:
        return f"Emit ({match.group(2)})"
    return stripped


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as handle:
        lines = handle.read().splitlines()
    body = []
    try:
        for number, line in enumerate(lines, 1):
            statement = translate_statement(line, number)
            if statement is None:
                continue
            body.append(f"' {number}: {line.strip()}")
            body.append("Err.Clear")
            body.append(statement)
            body.append("Report Err.Number, Err.Description")
    except SyntaxError as error:
        print(f"{source}: {error}", file=sys.stderr)
        return 2
    with open(SUPPORT, encoding="ascii") as handle:
        support = handle.read()
    script = (PRELUDE.format(source=os.path.basename(source)) + "\n".join(body) + "\n" +
              EPILOGUE.format(end=END_MARK) + support)
    # cscript reads scripts in the ANSI code page; the scenarios are ASCII.
    with open(target, "w", encoding="latin-1", newline="\r\n") as handle:
        handle.write(script)
    return 0


if __name__ == "__main__":
    sys.exit(main())
