"""Pickle opcodes written by hand, for answers that no pickler writes."""
import struct


def glob(module, name):
    return b"c%s\n%s\n" % (module, name)


def tup(*items):
    return b"(" + b"".join(items) + b"t"


def num(i):
    return b"I%d\n" % i


def text(s):
    # as the standard unpickler reads it back: lone surrogates pass
    s = s.encode("utf-8", "surrogatepass")
    return b"X" + struct.pack("<I", len(s)) + s


def raw(b):
    return b"B" + struct.pack("<I", len(b)) + b
