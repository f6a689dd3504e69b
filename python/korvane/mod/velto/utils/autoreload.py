"""Module reloading for interactive research sessions."""
import importlib


def superreload(module):
    """Reload `module` (a module object) in place and return it."""
    return importlib.reload(module)
