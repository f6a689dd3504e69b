"""The research package: its API names are listed in `__all__`."""
from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

__all__ = []
