"""Stand-in for ``vlquant.const``: the engine's enumerations."""
import enum


class CustomEnum(enum.Enum):
    """Base of the engine's text enumerations: each upper-case name assigned a
    text in the class body is a member whose value is that text."""


class SIDE(CustomEnum):
    """Side of an order or a trade."""
    BUY = "BUY"
    SELL = "SELL"


class DEFAULT_ACCOUNT_TYPE(CustomEnum):
    """The engine's account kinds; a member's ``name`` keys an account."""
    STOCK = "STOCK"
    FUTURE = "FUTURE"
    OPTION = "OPTION"
