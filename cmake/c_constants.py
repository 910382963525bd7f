"""cmake/c_constants.py: the bridge's constants for the bench's C programs, as one C header.

    PYTHONPATH=. python3 cmake/c_constants.py OUTPUT HEADER[:NAME,NAME...]...   # from the repository's root

Reads each HEADER as protocol/wire.py reads wire.h, every constant of it or only the NAMEs
given, and writes them to OUTPUT as macros of the same names, so that a C program of the bench
takes the protocol's facts (the tick and the bounds among them) from where the bridge takes them.
"""
import json
import os
import sys

from protocol import wire


def macro(name, value):
    if isinstance(value, str):
        return "#define %s %s" % (name, json.dumps(value))
    # What does not fit an int keeps its unsigned type, as the header's uint32_t does.
    return "#define %s %d%s" % (name, value, "u" if value > 0x7FFFFFFF else "")


def main(output, *headers):
    lines = ["// %s: made by cmake/c_constants.py from the headers named below; edit those instead." %
             os.path.basename(output), "#pragma once", ""]
    for argument in headers:
        path, _, names = argument.partition(":")
        constants = wire.load(path, names.split(",") if names else None)
        lines.append("// %s" % os.path.relpath(path, wire.ROOT))
        lines += [macro(name, value) for name, value in constants.items()]
        lines.append("")
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output, "w", encoding="utf-8") as handle:
        handle.write("\n".join(lines))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__.strip())
    main(*sys.argv[1:])
