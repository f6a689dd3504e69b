"""Decorators shared by the velto modules."""
import copy
import functools


def copy_val(func):
    """Wrap `func` so that every call returns a shallow copy of its result.

    Meant for cached functions: the caller may change what it gets (append to
    a list, rename an index) without reaching the cached value.
    """

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return copy.copy(func(*args, **kwargs))

    return wrapper
