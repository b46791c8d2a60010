#!/usr/bin/env python3
"""The table of the script language's semantics (tests/cli/script/semantics.tsv).

Each row is an expression and what the Windows script host makes of it:
"TypeName: text" (the value's TypeName and CStr, "Null" for Null) or
"error N" (Err.Number). The results were computed once under Wine's
cscript and are kept with the test; a row whose expected result is not
Wine's has a comment "# not Wine: <why>" above it, and fill keeps it.

    semantics_table.py vbs TABLE OUT.vbs      the script that computes them
    semantics_table.py fill TABLE RESULTS     writes the results into TABLE

Every expression sees the variables of SETUP.
"""

import sys

SETUP = """On Error Resume Next
Dim n5, s5, sA, e, nul, d, v, t
n5 = 5 : s5 = "5" : sA = "a" : nul = Null : d = #1/31/2026 1:02:03 PM#
Function Show(value)
  If IsArray(value) Then
    Show = "Variant(): " & Join(value, "|")
  ElseIf IsObject(value) Then
    Show = TypeName(value) & ":"
  ElseIf IsNull(value) Then
    Show = "Null: Null"
  Else
    Show = TypeName(value) & ": " & CStr(value)
  End If
End Function
"""


def rows(path):
    with open(path, encoding="utf-8") as table:
        for line in table:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            expression, _, result = line.partition("\t")
            yield expression, result


def make_vbs(table, out):
    with open(out, "w", encoding="latin-1", newline="\r\n") as script:
        script.write(SETUP)
        for expression, _ in rows(table):
            script.write("Err.Clear : v = Empty\n")
            script.write(f"v = ({expression})\n")
            script.write('If Err.Number <> 0 Then\n  t = "error " & Err.Number\nElse\n  t = "unshowable" : t = Show(v)\nEnd If\n')
            script.write("WScript.Echo t\n")
        script.write('WScript.Echo "<<end>>"\n')


def fill(table, results):
    with open(results, encoding="latin-1") as got:
        answers = [line.rstrip("\r\n") for line in got]
    if not answers or answers[-1] != "<<end>>":
        sys.exit("the results do not end with <<end>>: the script stopped")
    answers.pop()
    out = []
    index = 0
    with open(table, encoding="utf-8") as source:
        for line in source:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                out.append(line)
                continue
            expression, _, kept = line.partition("\t")
            # Where Wine is wrong the table keeps the Windows host's result.
            wine_wrong = out and out[-1].startswith("# not Wine:")
            out.append(f"{expression}\t{kept if wine_wrong else answers[index]}")
            index += 1
    with open(table, "w", encoding="utf-8") as target:
        target.write("\n".join(out) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("vbs", "fill"):
        sys.exit(__doc__)
    (make_vbs if sys.argv[1] == "vbs" else fill)(sys.argv[2], sys.argv[3])
