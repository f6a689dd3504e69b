"""Argument validation for API functions.

``accepts(*validators)`` checks the leading parameters of a function, one
validator each, in parameter order. A validator is

- a type, or a tuple of types: the value must be an instance;
- a tuple of values: the value must be one of them (``in``);
- a ``DateValidator``: the value must be readable as a pandas timestamp;
- any other object: the value must equal it.

Only arguments the caller actually passes are checked, by position or by
keyword; a parameter left at its default is not, and None always passes.
A failure raises ``ValueError`` naming the function, the parameter and the
value, before the function runs.
"""
import functools
import inspect

import pandas

_POSITIONAL = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)


class DateValidator(object):
    """Admits whatever ``pandas.Timestamp`` reads: texts such as "20180101",
    dates, datetimes, timestamps."""

    def validate(self, value):
        try:
            pandas.Timestamp(value)
        except (TypeError, ValueError, OverflowError):
            return False
        return True

    __call__ = validate

    def __repr__(self):
        return "DateValidator()"


def _is_type_spec(validator):
    if isinstance(validator, type):
        return True
    return isinstance(validator, tuple) and len(validator) > 0 and all(isinstance(v, type) for v in validator)


def _admits(validator, value):
    if isinstance(validator, DateValidator):
        return validator.validate(value)
    if _is_type_spec(validator):
        return isinstance(value, validator)
    if isinstance(validator, tuple):
        return value in validator
    return value == validator


def _parameter_names(func, count):
    try:
        params = list(inspect.signature(func).parameters.values())
    except (TypeError, ValueError):
        return [None] * count  # positional checks only
    names = [p.name if p.kind in _POSITIONAL else None for p in params[:count]]
    if len(names) < count or None in names:
        raise TypeError("%s takes fewer leading positional parameters than its %d validators"
                        % (getattr(func, "__name__", func), count))
    return names


def accepts(*validators):
    """Decorator checking the function's leading arguments (see the module)."""

    def decorator(func):
        names = _parameter_names(func, len(validators))
        fname = getattr(func, "__name__", repr(func))

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            for i, validator in enumerate(validators):
                if i < len(args):
                    value = args[i]
                elif names[i] is not None and names[i] in kwargs:
                    value = kwargs[names[i]]
                else:
                    continue
                if value is None or _admits(validator, value):
                    continue
                raise ValueError("%s(): invalid value %r for parameter '%s'"
                                 % (fname, value, names[i] if names[i] is not None else i))
            return func(*args, **kwargs)

        return wrapper

    return decorator
