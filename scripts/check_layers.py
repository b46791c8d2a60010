#!/usr/bin/env python3
"""Fails when an include runs upward or sideways between the layers.

A file of a layer includes <korvex/<layer>/file.h> of its own layer and of
the layers below it only; the build gives each library the include roots of
those layers alone, and this check says the same of every source file,
headers that no library compiles included, and of the test suites. A header
of the layers is included by the path a host uses, <korvex/...>, never as
"<layer>/file.h". A host (the command-line host, KORVEX32.OCX, their tests)
uses the control as any host would and includes no protocol header: it
shows the control's account of a send, never the dialogue's own facts. The
command-line host and its tests do not name the control's class either: they
reach it through the module's interfaces alone (dispatch, the connection
point, the persistence and the typed interfaces beside the class).

    check_layers.py [ROOT]      check the tree at ROOT (default: this one)
    check_layers.py --self-test check that an upward include is reported
"""

import pathlib
import re
import sys
import tempfile

# What each layer stands on directly; the layers below are the closure.
STANDS_ON = {
    "platform": [],
    "framework": ["platform"],
    "transport": ["platform"],
    "smtp": ["transport"],
    "message": ["transport"],
    "control": ["smtp", "message", "framework"],
    "module": ["control"],
    "com": ["module"],      # KORVEX32.OCX, over the module
    "korvex": ["module"],   # the command-line host, apps/korvex
}

# Test suites that test one layer: they see that layer and those below,
# plus the test support.
SUITES = ["platform", "framework", "smtp", "message", "control", "module"]

# The hosts, and the layers whose headers no host includes although they lie
# below it: the protocol is the control's business.
HOSTS = {"com", "korvex"}
PROTOCOL_LAYERS = {"smtp"}
# The hosts that hold the control through the module alone (KORVEX32.OCX
# wraps the class itself), and what they do not name.
MODULE_HOSTS = {"korvex"}
CONTROL_CLASS = re.compile(r"\bCKorvexCtrl\b|<korvex/control/korvex_ctrl\.h>")

INCLUDE = re.compile(r'^\s*#\s*include\s+(?:"([^"]+)"|<(korvex/[^>]+)>|<([a-z]+/[^>]+)>)', re.MULTILINE)
# The layers whose headers are reached as <korvex/<layer>/...>; "korvex/..."
# in quotes is the command-line host's own (apps/korvex).
LIBRARY_LAYERS = set(STANDS_ON) - {"korvex"}
SOURCE_SUFFIXES = {".h", ".cpp"}


def visible(layer):
    seen = {layer}
    stack = list(STANDS_ON[layer])
    while stack:
        below = stack.pop()
        if below not in seen:
            seen.add(below)
            stack.extend(STANDS_ON[below])
    return seen


def layer_of(relative):
    parts = relative.parts
    if len(parts) >= 2 and parts[0] == "src" and parts[1] in STANDS_ON:
        return parts[1], set()
    if len(parts) >= 2 and parts[0] == "apps" and parts[1] == "korvex":
        return "korvex", set()
    if len(parts) >= 2 and parts[0] == "tests" and parts[1] in SUITES:
        return parts[1], {"support"}
    if len(parts) >= 2 and parts[0] == "tests" and parts[1] == "cli":
        return "korvex", {"support"}
    return None, set()


def violations(root):
    root = pathlib.Path(root)
    found = []
    for top in ("src", "apps", "tests"):
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(root)
            layer, extra = layer_of(relative)
            if layer is None:
                continue
            allowed = visible(layer) | extra
            text = path.read_text(encoding="utf-8", errors="replace")
            if layer in MODULE_HOSTS:
                for match in CONTROL_CLASS.finditer(text):
                    line = text.count("\n", 0, match.start()) + 1
                    found.append(f"{relative}:{line}: the host {layer} names {match.group(0)}; it reaches the "
                                 f"control through the module's interfaces")
            for match in INCLUDE.finditer(text):
                line = text.count("\n", 0, match.start()) + 1
                quoted, angled, bare = match.group(1), match.group(2), match.group(3)
                if bare is not None:
                    # <smtp/connection.h> finds the layer's header as well as
                    # "smtp/connection.h" would, past the form a host uses.
                    if bare.split("/", 1)[0] in LIBRARY_LAYERS:
                        found.append(f"{relative}:{line}: {layer} includes <{bare}>; "
                                     f"a header of the layers is included as <korvex/{bare}>")
                    continue
                if angled is not None:
                    included = angled[len("korvex/"):]
                    first = included.split("/", 1)[0]
                    if first not in LIBRARY_LAYERS or first not in allowed:
                        found.append(f"{relative}:{line}: {layer} includes <{angled}>, "
                                     f"which is not in its layer or below ({', '.join(sorted(allowed))})")
                    elif layer in HOSTS and first in PROTOCOL_LAYERS:
                        found.append(f"{relative}:{line}: the host {layer} includes <{angled}>, a protocol header; "
                                     f"a host reports the control's account of a send")
                    continue
                if "/" not in quoted:
                    continue  # beside the file: its own folder
                first = quoted.split("/", 1)[0]
                if first in LIBRARY_LAYERS:
                    found.append(f"{relative}:{line}: {layer} includes \"{quoted}\"; "
                                 f"a header of the layers is included as <korvex/{quoted}>")
                elif first not in allowed:
                    found.append(f"{relative}:{line}: {layer} includes \"{quoted}\", "
                                 f"which is not in its layer or below ({', '.join(sorted(allowed))})")
    return found


def self_test():
    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory)
        cases = {
            "src/smtp/a.cpp": '#include "a_beside.h"\n#include <korvex/smtp/a.h>\n#include <korvex/transport/line_sender.h>\n',
            "src/message/b.cpp": '#include <korvex/smtp/connection.h>\n',        # sideways
            "src/platform/c.h": '#include <korvex/framework/guid.h>\n',          # upward
            "src/transport/f.h": '#include "platform/text.h"\n',                 # the old form
            "tests/smtp/d_test.cpp": '#include "support/x.h"\n#include <korvex/control/korvex_ctrl.h>\n',  # upward
            "apps/korvex/e.cpp": '#include "korvex/host/e.h"\n#include <korvex/com/system.h>\n',  # sideways
            "src/control/g.cpp": '#include <sys/socket.h>\n#include <smtp/connection.h>\n',  # the old form, angled
            "src/message/h.cpp": '#include "../smtp/connection.h"\n',                     # relative, sideways
            "apps/korvex/i.cpp": '#include <korvex/control/send_account.h>\n#include <korvex/smtp/dialogue.h>\n',  # a host
            "tests/cli/j_test.cpp": '#include "support/x.h"\n#include <korvex/smtp/dialogue.h>\n',  # a host's test
            "src/com/k.cpp": '#include <korvex/module/korvex_module.h>\n#include <korvex/smtp/connection.h>\n',
            "apps/korvex/l.cpp": '#include <korvex/control/dispids.h>\n\nvoid F(korvex::CKorvexCtrl& control);\n',
            "src/com/m.cpp": '#include <korvex/control/korvex_ctrl.h>\nkorvex::CKorvexCtrl control_;\n',  # allowed
        }
        for name, text in cases.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        found = violations(root)
        expected = ["src/message/b.cpp:1", "src/platform/c.h:1", "src/transport/f.h:1", "tests/smtp/d_test.cpp:2",
                    "apps/korvex/e.cpp:2", "src/control/g.cpp:2", "src/message/h.cpp:1", "apps/korvex/i.cpp:2",
                    "tests/cli/j_test.cpp:2", "src/com/k.cpp:2", "apps/korvex/l.cpp:3"]
        reported = sorted(line.split(": ", 1)[0] for line in found)
        if reported != sorted(expected):
            print("check_layers self-test: reported", reported, "expected", sorted(expected))
            return 1
    print("check_layers self-test: upward and sideways includes, the old form, a host's protocol header and "
          "the control's class named by the command-line host are reported")
    return 0


def main(arguments):
    if arguments[:1] == ["--self-test"]:
        return self_test()
    root = arguments[0] if arguments else pathlib.Path(__file__).resolve().parent.parent
    found = violations(root)
    for line in found:
        print(line)
    if found:
        print(f"check_layers: {len(found)} include(s) against the layers")
        return 1
    print("check_layers: every include stays in its layer or goes below")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
