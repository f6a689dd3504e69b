from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)

# The research API names (the mod registers each of them).
__all__ = []
