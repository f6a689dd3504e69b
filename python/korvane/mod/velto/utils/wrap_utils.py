"""Decorators shared by the velto modules."""
import copy
import functools


def retry_on_result(except_result=None, except_return=None, tries=2, logger=None):
    """Run the decorated function up to `tries` times while it returns `except_result`.

    A result that *is* `except_result` fails the try; any other result is
    returned at once. When every try failed, the caller gets a copy of
    `except_return` (``copy.copy``), so filling the returned value never
    changes what later failures return. Exceptions pass through unretried;
    there is no pause between tries. `logger` is accepted for the callers'
    sake; the decorator writes nothing itself.
    """
    if isinstance(tries, bool) or not isinstance(tries, int) or tries < 1:
        raise ValueError("tries must be a positive integer, not %r" % (tries,))

    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            for _ in range(tries):
                result = func(*args, **kwargs)
                if result is not except_result:
                    return result
            return copy.copy(except_return)
        return wrapper
    return decorator


def copy_val(func):
    """Wrap `func` so that every call returns a shallow copy of its result.

    Meant for cached functions: the caller may change what it gets (append to
    a list, rename an index) without reaching the cached value.
    """

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return copy.copy(func(*args, **kwargs))

    return wrapper


class lazy_property(object):
    """A property computed on its first read and then kept on the instance.

    The first read of ``obj.name`` calls the decorated function with `obj` and
    stores the result in ``obj.__dict__`` under the function's name; being a
    non-data descriptor, the stored value then shadows the descriptor, so later
    reads never call the function again. A build that raises stores nothing:
    the next read tries again. Deleting the attribute makes the next read
    compute it anew.
    """

    def __init__(self, func):
        self.func = func
        self.__name__ = func.__name__
        self.__doc__ = func.__doc__
        self.__module__ = getattr(func, "__module__", None)

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        value = self.func(obj)
        obj.__dict__[self.__name__] = value
        return value
