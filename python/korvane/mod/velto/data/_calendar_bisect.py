"""Stand-in for the column-store calendar kernel.

The real kernel searches calendar boundaries held in an on-disk column-store
object without extracting the column. This stand-in serves the calendar
adapter with the same answers and errors as the array kernel's float64
lookups: it reads the boundaries out of the object (``obj[:]``, column 0 of a
two-dimensional result) as float64 and searches them with numpy. Values go
through their integer conversion (``__int__``) into the array kernel's ranges:
64-bit for ``minute_val``, 32-bit for ``offset`` and ``match_plus``, whose sums
wrap around in 32 bits.
"""
import numpy


def _boundaries(store):
    values = numpy.asarray(store[:], dtype=numpy.float64)
    if values.ndim == 2:
        values = values[:, 0]
    return values


def _integer(value, bits):
    if not isinstance(value, int):
        convert = getattr(type(value), "__int__", None)
        if convert is None:
            raise TypeError("an integer is required")
        value = convert(value)
        if not isinstance(value, int):
            raise TypeError("__int__ returned non-int (type %s)" % type(value).__name__)
    limit = 1 << (bits - 1)
    if not -limit <= value < limit:
        raise OverflowError("Python int too large to convert to C long" if bits == 64
                            else "value too large to convert to int")
    return int(value)


def _sum32(*terms):
    return (sum(terms) + 2**31) % 2**32 - 2**31


def _right(dividers, value):
    return int(numpy.searchsorted(dividers, value, side="right"))


def get_divider_fdx(store, minute_val):
    dividers = _boundaries(store)
    return _right(dividers, _integer(minute_val, 64)) - 1


def next_divider_fdx(store, minute_val):
    dividers = _boundaries(store)
    return _right(dividers, _integer(minute_val, 64))


def previous_divider_fdx(store, minute_val):
    dividers = _boundaries(store)
    pos = int(numpy.searchsorted(dividers, _integer(minute_val, 64)))
    if pos == 0:
        raise ValueError("Cannot go earlier in calendar!")
    return pos - 1


def ensure_divider_fdx(store, minute_val, offset, match_plus):
    dividers = _boundaries(store)
    value, offset, match_plus = _integer(minute_val, 64), _integer(offset, 32), _integer(match_plus, 32)
    if len(dividers) == 0:
        raise ValueError("Cannot compare with a divider of an empty calendar!")
    m = _right(dividers, value) - 1
    if dividers[max(m, 0)] == float(value):
        return max(_sum32(m, match_plus), 0)
    if offset < 0:
        return max(_sum32(m, offset, 1), 0)
    return max(_sum32(m, offset), 0)
