"""Stand-in for ``vlquant.execution_context``: the phase the engine is in.

The engine sets ``ExecutionContext.phase`` (an ``EXECUTION_PHASE`` member, or
None outside a run) as it moves through a run; ``enforce_phase`` admits a call
only in the phases it names.
"""
import functools


class PhaseError(RuntimeError):
    """A strategy call made in a phase that does not admit it."""


class ExecutionContext(object):
    phase = None

    @classmethod
    def enforce_phase(cls, *phases):
        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                current = ExecutionContext.phase
                if current not in phases:
                    raise PhaseError("%s cannot be called in phase %s" % (func.__name__, current))
                return func(*args, **kwargs)

            return wrapper

        return decorator
