"""A parse check of udev rules files, modelled on systemd 252's rules parser
(src/udev/udev-rules.c), which has no `udevadm verify` yet.

It accepts what that parser accepts and reports, as errors, what it would
log and drop the line for: a token that is not KEY[{attr}] OP "value", an
unknown key, an operator the key does not take, an attribute where the key
has none or none where it needs one, an unterminated value.
"""

import re

MATCH = {"==", "!="}
ASSIGN = {"=", "+=", "-=", ":="}
ALL_OPS = MATCH | ASSIGN

# key: (operators it takes, attribute: "required", "forbidden" or "optional")
KEYS = {
    "ACTION": (MATCH, "forbidden"),
    "DEVPATH": (MATCH, "forbidden"),
    "KERNEL": (MATCH, "forbidden"),
    "SYMLINK": (ALL_OPS, "forbidden"),
    "NAME": (MATCH | {"=", ":="}, "forbidden"),
    "ENV": (MATCH | {"=", "+=", ":="}, "required"),
    "CONST": (MATCH, "required"),
    "TAG": (ALL_OPS, "forbidden"),
    "SUBSYSTEM": (MATCH, "forbidden"),
    "DRIVER": (MATCH, "forbidden"),
    "ATTR": (MATCH | {"=", ":="}, "required"),
    "SYSCTL": (MATCH | {"=", ":="}, "required"),
    "KERNELS": (MATCH, "forbidden"),
    "SUBSYSTEMS": (MATCH, "forbidden"),
    "DRIVERS": (MATCH, "forbidden"),
    "ATTRS": (MATCH, "required"),
    "TAGS": (MATCH, "forbidden"),
    "TEST": (MATCH, "optional"),
    "PROGRAM": (MATCH, "forbidden"),
    "IMPORT": (MATCH, "required"),
    "RESULT": (MATCH, "forbidden"),
    "OPTIONS": ({"=", "+=", ":="}, "forbidden"),
    "OWNER": ({"=", "+=", ":="}, "forbidden"),
    "GROUP": ({"=", "+=", ":="}, "forbidden"),
    "MODE": ({"=", "+=", ":="}, "forbidden"),
    "SECLABEL": ({"=", "+=", ":="}, "required"),
    "RUN": ({"=", "+=", ":="}, "optional"),
    "GOTO": ({"="}, "forbidden"),
    "LABEL": ({"="}, "forbidden"),
}

_KEY = re.compile(r"[A-Za-z0-9_-]+")


class Token:
    def __init__(self, key, attr, op, value):
        self.key, self.attr, self.op, self.value = key, attr, op, value

    def __repr__(self):
        attr = "{%s}" % self.attr if self.attr is not None else ""
        return '%s%s%s"%s"' % (self.key, attr, self.op, self.value)


def _parse_value(line, i):
    """A double-quoted value (or e"..." with C escapes) starting at line[i];
    returns (value, index after the closing quote)."""
    escaped = line.startswith('e"', i)
    if escaped:
        i += 1
    if i >= len(line) or line[i] != '"':
        raise ValueError("value not in double quotes")
    i += 1
    out = []
    while i < len(line):
        c = line[i]
        if c == "\\" and i + 1 < len(line) and (escaped or line[i + 1] == '"'):
            out.append(line[i:i + 2])
            i += 2
            continue
        if c == '"':
            return "".join(out), i + 1
        out.append(c)
        i += 1
    raise ValueError("value without its closing quote")


def parse_line(line):
    """The tokens of one rule line; raises ValueError where udev would drop it."""
    tokens = []
    i = 0
    while True:
        while i < len(line) and line[i] in " \t,":
            i += 1
        if i >= len(line):
            break
        m = _KEY.match(line, i)
        if not m:
            raise ValueError("no key at column %d" % (i + 1))
        key = m.group(0)
        i = m.end()
        attr = None
        if line.startswith("{", i):
            end = line.find("}", i)
            if end < 0:
                raise ValueError("%s: attribute without its closing brace" % key)
            attr = line[i + 1:end]
            i = end + 1
        for op in ("==", "!=", "+=", "-=", ":=", "="):
            if line.startswith(op, i):
                i += len(op)
                break
        else:
            raise ValueError("%s: no valid operator" % key)
        while i < len(line) and line[i] in " \t":
            i += 1
        value, i = _parse_value(line, i)
        if i < len(line) and line[i] not in " \t,":
            raise ValueError("%s: stray character after the value" % key)
        check_token(Token(key, attr, op, value))
        tokens.append(Token(key, attr, op, value))
    if not tokens:
        raise ValueError("a rule without tokens")
    return tokens


def check_token(token):
    if token.key not in KEYS:
        raise ValueError("unknown key %s" % token.key)
    ops, attr_rule = KEYS[token.key]
    if token.op not in ops:
        raise ValueError("%s does not take %s" % (token.key, token.op))
    if attr_rule == "required" and not token.attr:
        raise ValueError("%s needs an attribute" % token.key)
    if attr_rule == "forbidden" and token.attr is not None:
        raise ValueError("%s takes no attribute" % token.key)


def parse_rules(text):
    """The rules of a file as (line number, tokens); comment and empty lines
    are skipped, a trailing backslash continues a line. Raises ValueError
    naming the line."""
    rules = []
    pending, start = "", 0
    for number, raw in enumerate(text.split("\n"), 1):
        line = raw.strip() if not pending else raw.rstrip()
        if not pending:
            start = number
            if not line or line.startswith("#"):
                continue
        if line.endswith("\\"):
            pending += line[:-1]
            continue
        line, pending = pending + line, ""
        try:
            rules.append((start, parse_line(line)))
        except ValueError as e:
            raise ValueError("line %d: %s" % (start, e)) from None
    if pending:
        raise ValueError("line %d: continued past the end of the file" % start)
    return rules
