"""Stand-in for ``vlquant.api.api_base``: the API registry and the API decorator.

``REGISTERED`` maps each name given to ``register_api`` to its object;
``REGISTER_CALLS`` keeps every call as ``(name, obj)`` in call order.
"""
import functools

REGISTERED = {}
REGISTER_CALLS = []


def register_api(name, obj):
    REGISTERED[name] = obj
    REGISTER_CALLS.append((name, obj))


def decorate_api_exc(func):
    """The engine's wrapper of a strategy API call: same name and documentation;
    errors raised inside pass through unchanged."""

    @functools.wraps(func)
    def api_exc_wrapper(*args, **kwargs):
        return func(*args, **kwargs)

    api_exc_wrapper.__vl_api__ = True
    return api_exc_wrapper
