"""tools/wireshark/lua_constants.py: the block of protocol constants in quelm.lua, made from
protocol/wire.py.

The dissector tells datagrams apart by the codes and lengths of protocol/wire.h. Wireshark loads
quelm.lua as it stands, so the values are written into it, between two marker lines, by this
script and by nothing else; tests/net/test_dissector.py checks on every run that the block is
the one this script makes now.

    python3 -m tools.wireshark.lua_constants           # exit 1 when the block is stale
    python3 -m tools.wireshark.lua_constants --write   # rewrite the block
"""
import os
import sys

from protocol import wire

HERE = os.path.dirname(os.path.abspath(__file__))

DISSECTOR = os.path.join(HERE, "quelm.lua")
BEGIN = "-- BEGIN constants of protocol/wire.h: written by tools/wireshark/lua_constants.py --write"
END = "-- END constants"

# What the dissector needs, in the order they stand in wire.h.
NAMES = ("kPayloadSize", "GAME_PORT", "PKT_SEARCH", "PKT_SEARCH_REPLY", "PKT_PING", "PKT_CONNECT",
         "kControlLength", "kClientFrameLength", "kClientFrameSlotOffset", "kServerFrameMinimum",
         "PKT_PROOF_HELLO", "PKT_PROOF_CHALLENGE", "PKT_PROOF_RESPONSE", "PKT_PROOF_RENEWAL", "kJoinAwaitsProof", "kProofHelloLength",
         "kProofChallengeLength", "kProofResponseLength", "kTaggedClientFrameLength", "kSlotCount", "kSlotAlias")


def block():
    """The block as it must stand in quelm.lua, marker lines included."""
    lines = [BEGIN] + ["local %s = %d" % (name, getattr(wire, name)) for name in NAMES] + [END]
    return "\n".join(lines) + "\n"


def block_in(text):
    """The block as it stands in `text`, marker lines included; None when a marker is missing."""
    begin = text.find(BEGIN)
    end = text.find(END, begin + 1) if begin >= 0 else -1
    if begin < 0 or end < 0:
        return None
    return text[begin:text.index("\n", end) + 1]


def main(arguments):
    with open(DISSECTOR, encoding="utf-8") as handle:
        text = handle.read()
    current = block_in(text)
    if current is None:
        print("%s: the constants' marker lines are missing" % DISSECTOR, file=sys.stderr)
        return 1
    if "--write" in arguments:
        if current != block():
            with open(DISSECTOR, "w", encoding="utf-8") as handle:
                handle.write(text.replace(current, block()))
        return 0
    if current != block():
        print("%s: the constants differ from protocol/wire.h; run %s --write" % (DISSECTOR, __file__),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
