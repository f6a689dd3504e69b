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


class Reduce(object):
    """Pickles as func(*args), with `state` (if not None) set by BUILD."""

    def __init__(self, func, args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return self.func, self.args, self.state


class New(object):
    """Pickles as a NEWOBJ of `cls` with `state`, whatever the class would write itself."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    @property
    def __class__(self):
        return self.cls

    def __reduce__(self):
        import copyreg
        return copyreg.__newobj__, (self.cls,), self.state
