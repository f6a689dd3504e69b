"""Stand-in for ``vlquant.const``: the engine's enumerations."""
import enum


class CustomEnum(enum.Enum):
    """Base of the engine's text enumerations: each upper-case name assigned a
    text in the class body is a member whose value is that text."""
