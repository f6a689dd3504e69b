"""Stand-in for the column-store calendar kernel.

The real kernel searches calendar boundaries held in an on-disk column-store
object without extracting the column. This stand-in serves the calendar
adapter with the same answers and errors as the array kernel's float64
lookups: it reads the boundaries out of the object (``obj[:]``, column 0 of a
two-dimensional result) as float64 and searches them with numpy.
"""
import numpy


def _boundaries(store):
    values = numpy.asarray(store[:], dtype=numpy.float64)
    if values.ndim == 2:
        values = values[:, 0]
    return values


def _right(dividers, minute_val):
    return int(numpy.searchsorted(dividers, int(minute_val), side="right"))


def _nonempty(dividers):
    if len(dividers) == 0:
        raise ValueError("Cannot compare with a divider of an empty calendar!")


def get_divider_fdx(store, minute_val):
    return _right(_boundaries(store), minute_val) - 1


def next_divider_fdx(store, minute_val):
    return _right(_boundaries(store), minute_val)


def previous_divider_fdx(store, minute_val):
    pos = int(numpy.searchsorted(_boundaries(store), int(minute_val)))
    if pos == 0:
        raise ValueError("Cannot go earlier in calendar!")
    return pos - 1


def ensure_divider_fdx(store, minute_val, offset, match_plus):
    dividers = _boundaries(store)
    _nonempty(dividers)
    value, offset, match_plus = int(minute_val), int(offset), int(match_plus)
    m = _right(dividers, value) - 1
    if dividers[max(m, 0)] == float(value):
        return max(m + match_plus, 0)
    if offset < 0:
        return max(m + offset + 1, 0)
    return max(m + offset, 0)
