"""Stand-in for ``vlquant.const``: the engine's enumerations."""
import enum


class CustomEnum(enum.Enum):
    """Base of the engine's text enumerations: each upper-case name assigned a
    text in the class body is a member whose value is that text."""


class EXECUTION_PHASE(CustomEnum):
    """Phases of a run, in the order the engine passes through them."""
    GLOBAL = "GLOBAL"
    ON_INIT = "ON_INIT"
    BEFORE_TRADING = "BEFORE_TRADING"
    ON_BAR = "ON_BAR"
    AFTER_TRADING = "AFTER_TRADING"
    FINALIZED = "FINALIZED"
