"""protocol/wire.py: the protocol's constants for the Python tools and tests, read from wire.h.

Every `constexpr` integer or string of protocol/wire.h becomes a module attribute of the same
name (GAME_PORT, CMD_SEARCH, kEventBlockOffset, ...), so the facts are written once, in the
header, and a change there reaches the demo, the bench and the tests without a second copy.
`load(path)` reads another header of the same form (the game stand-in's frame marks), and
`load(path, names)` takes the named constants of a header of the bridge's own (the datagram
buffer's size in net/datagrams.h), whatever else it holds.
"""

import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

_CONSTANT = re.compile(
    r"^constexpr\s+(?:const\s+)?(?:std::)?(?P<type>u?int\d+_t|int|char)\s+(?P<name>\w+)(?:\[\])?\s*=\s*"
    r"(?P<value>[^;]+);", re.MULTILINE)
_STRING = re.compile(r'^"((?:[^"\\]|\\.)*)"$')
_ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"'}
_TERM = re.compile(r"^\w+$|^0x[0-9A-Fa-f]+u?$|^\d+u?$|^[\s\w()*+\-/]+$")
# Whatever starts a line as a constexpr variable, in any form: what _CONSTANT does not take must
# fail the load, or the Python side would lack it without a word. A function has its '(' first.
_DECLARATION = re.compile(
    r"^[ \t]*(?:(?:inline|static)\s+)*constexpr\b[^=;{(]*?\b(?P<name>\w+)(?:\[\w*\])?\s*[={;]", re.MULTILINE)


def _evaluate(expression, known):
    expression = expression.strip()
    if expression.startswith('"'):
        # One literal, its escapes read as the compiler reads them (a panel text's "\n").
        literal = _STRING.match(expression)
        if not literal or any(escape not in _ESCAPES for escape in re.findall(r"\\(.)", literal.group(1))):
            raise ValueError("cannot read %r" % expression)
        return re.sub(r'\\(.)', lambda escape: _ESCAPES[escape.group(1)], literal.group(1))
    # The header's arithmetic is + - * / on integers and earlier names: no calls, no casts.
    if not _TERM.match(expression):
        raise ValueError("cannot read %r" % expression)
    python = re.sub(r"\b(0x[0-9A-Fa-f]+|\d+)u\b", r"\1", expression).replace("/", "//")
    return eval(python, {"__builtins__": {}}, dict(known))  # noqa: S307 - our own header


def load(path, names=None):
    """The constants of one header as a dictionary, in the order they stand. A constexpr
    variable of a form it cannot read is a ValueError, not a name missing later.

    With `names`, only those: the header's other constants may be of any form, and a named one
    that is not there, or not readable, is the ValueError."""
    constants = {}
    with open(path, encoding="utf-8") as header:
        text = header.read()
    for match in _CONSTANT.finditer(text):
        try:
            constants[match.group("name")] = _evaluate(match.group("value"), constants)
        except (ValueError, NameError, SyntaxError):
            if names is None:
                raise
    wanted = names if names is not None else [m.group("name") for m in _DECLARATION.finditer(text)]
    unread = [name for name in wanted if name not in constants]
    if unread:
        raise ValueError("%s: cannot read the constants %s" % (path, ", ".join(unread)))
    return constants if names is None else {name: constants[name] for name in names}


globals().update(load(os.path.join(HERE, "wire.h")))


def command_name(code):
    """CMD_SEARCH for 5, and so on; None for a code the protocol does not have."""
    return _name_of("CMD_", code)


def event_name(code):
    return _name_of("EVT_", code)


def _name_of(prefix, code):
    for name, value in globals().items():
        if name.startswith(prefix) and value == code:
            return name
    return None
