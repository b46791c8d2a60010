#!/usr/bin/python3
"""What Python's standard library makes of the texts that the client's
SASLprep is compared on: NFKC with the Unicode 3.2 data
(unicodedata.ucd_3_2_0) and SASLprep put together from the stringprep module
(tests/support/saslprep.py).

Prints, code points as hex joined by ".":
  "nfkc IN OUT" for every code point whose NFKC is not itself, and for each
                text of the table below;
  "prep IN OUT" or "prep IN -" (refused) for each text of the table.
The texts: every canonical composition pair, with a second mark and a
blocking one, and random texts drawn from the characters where NFKC and
SASLprep have something to do (marks of each combining class, Hangul jamo
and syllables, compatibility characters, excluded compositions, spaces and
the characters mapped to nothing, right to left, prohibited, unassigned).
"""

import os
import random
import stringprep
import sys
import unicodedata

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from saslprep import saslprep  # noqa: E402

UCD = unicodedata.ucd_3_2_0


def name(text):
    return ".".join(f"{ord(c):04X}" for c in text) or "empty"


def assigned(c):
    return UCD.category(chr(c)) != "Cn"


def main():
    out = []
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        normalized = UCD.normalize("NFKC", chr(c))
        if normalized != chr(c):
            out.append(f"nfkc {name(chr(c))} {name(normalized)}")

    pairs, marks_by_class, compatibility = [], {}, []
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF or not assigned(c):
            continue
        mapping = UCD.decomposition(chr(c))
        if mapping and not mapping.startswith("<"):
            parts = [int(p, 16) for p in mapping.split()]
            if len(parts) == 2:
                pairs.append((chr(parts[0]), chr(parts[1])))
        elif mapping:
            compatibility.append(chr(c))
        klass = UCD.combining(chr(c))
        if klass:
            marks_by_class.setdefault(klass, []).append(chr(c))
    texts = []
    for first, second in pairs:
        texts += [first + second, first + second + second, first + "\u0334" + second, first + "\u0315" + second,
                  first + "\u05B0" + second]

    rng = random.Random(4013)
    marks = [m for klass in sorted(marks_by_class) for m in marks_by_class[klass][:6]]
    hangul = ([chr(c) for c in range(0x1100, 0x1113)] + [chr(c) for c in range(0x1161, 0x1176)] +
              [chr(c) for c in range(0x11A7, 0x11C3)] + ["\uAC00", "\uAC01", "\uD7A3", "\uB098", "\u1160"])
    pool = ([first for first, _ in pairs] + [second for _, second in pairs] + marks + hangul +
            rng.sample(compatibility, 400) +
            list("aAzZ09 ~\u00C5\u212B\u2126\u0958\u2ADC\u0344\u0F73\u0F75\u0F81\u1E9B\u0340\u0341\u0374") +
            [chr(c) for c in range(0x2000, 0x200E)] + ["\u00A0", "\u3000", "\u00AD", "\uFEFF", "\u180B"] +
            ["\u05D0", "\u05D1", "\u0627", "\u0628", "\u0661", "\u200F", "\u202E", "\uFB50", "\uFE8D"] +
            ["\u0007", "\u0085", "\uE000", "\uFFFD", "\uFFFE", "\U000E0041", "\u2FF0", "\u0221", "\u0870",
             "\U0001D400", "\U0002F800", "\U00020000", "\U00010400"])
    for _ in range(20000):
        texts.append("".join(rng.choice(pool) for _ in range(rng.randint(1, 6))))

    for text in texts:
        out.append(f"nfkc {name(text)} {name(UCD.normalize('NFKC', text))}")
        try:
            out.append(f"prep {name(text)} {name(saslprep(text))}")
        except ValueError:
            out.append(f"prep {name(text)} -")
    sys.stdout.write("\n".join(out) + "\n")


main()
