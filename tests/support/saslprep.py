"""SASLprep (RFC 4013) as Python's standard library gives it: the stringprep
module's tables and the Unicode 3.2 normalisation of unicodedata.ucd_3_2_0,
put together here from the RFC's steps, independently of the client's own
tables. For the test peers that check a SCRAM proof and for the cross-check
of the client's preparation.
"""

import stringprep
import unicodedata

PROHIBITED = [stringprep.in_table_c12, stringprep.in_table_c21, stringprep.in_table_c22, stringprep.in_table_c3,
              stringprep.in_table_c4, stringprep.in_table_c5, stringprep.in_table_c6, stringprep.in_table_c7,
              stringprep.in_table_c8, stringprep.in_table_c9]


def saslprep(text, stored=True):
    """The prepared text; ValueError when the profile refuses it (a stored
    string also refuses unassigned code points)."""
    mapped = "".join(" " if stringprep.in_table_c12(c) else c for c in text if not stringprep.in_table_b1(c))
    prepared = unicodedata.ucd_3_2_0.normalize("NFKC", mapped)
    for c in prepared:
        if any(table(c) for table in PROHIBITED):
            raise ValueError(f"U+{ord(c):04X} is prohibited")
        if stored and stringprep.in_table_a1(c):
            raise ValueError(f"U+{ord(c):04X} is unassigned")
    if any(stringprep.in_table_d1(c) for c in prepared):
        if any(stringprep.in_table_d2(c) for c in prepared):
            raise ValueError("right to left and left to right in one text")
        if not (stringprep.in_table_d1(prepared[0]) and stringprep.in_table_d1(prepared[-1])):
            raise ValueError("right to left without a right-to-left character at both ends")
    return prepared
