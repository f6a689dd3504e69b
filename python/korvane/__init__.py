"""korvane: Chinese-market extension modules for the vlquant engine.

Subpackages import nothing eagerly; each module is imported by its dotted path.
"""

__version__ = "0.1.0"

from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
