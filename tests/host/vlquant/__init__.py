"""Stand-in for the host engine ``vlquant``, for tests and examples only.

It offers the least of the engine that korvane's modules call on. It is never
installed with the package.
"""

# The strategy API: every object handed to export_as_api, by its name, and the
# calls in order.
api_registry = {}
EXPORTED = []


def export_as_api(obj):
    api_registry[obj.__name__] = obj
    EXPORTED.append(obj)
    return obj


# Every call of main as (args, kwargs).
RUNS = []


def main(*args, **kwargs):
    """One engine run (``vlquant.engine.run``); its result."""
    from vlquant.engine import run
    RUNS.append((args, kwargs))
    return run(*args, **kwargs)
