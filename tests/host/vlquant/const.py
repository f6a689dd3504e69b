"""Stand-in for ``vlquant.const``: the engine's enumerations."""
import enum


class CustomEnum(enum.Enum):
    """Base of the engine's text enumerations: each upper-case name assigned a
    text in the class body is a member whose value is that text."""


class SIDE(CustomEnum):
    """Side of an order or trade."""
    BUY = "BUY"
    SELL = "SELL"


class DEFAULT_ACCOUNT_TYPE(CustomEnum):
    """Account kinds; a member's ``name`` keys a portfolio's accounts."""
    STOCK = "STOCK"
    FUTURE = "FUTURE"
    OPTION = "OPTION"


class HEDGE_TYPE(CustomEnum):
    SPECULATION = "SPECULATION"
    HEDGE = "HEDGE"
    ARBITRAGE = "ARBITRAGE"


class COMMISSION_TYPE(CustomEnum):
    BY_MONEY = "BY_MONEY"
    BY_VOLUME = "BY_VOLUME"


class DAYS_CNT(object):
    """Day counts; plain numbers."""
    DAYS_A_YEAR = 365
    TRADING_DAYS_A_YEAR = 252


class EXECUTION_PHASE(CustomEnum):
    """Phases of a run, in the order the engine passes through them."""
    GLOBAL = "GLOBAL"
    ON_INIT = "ON_INIT"
    BEFORE_TRADING = "BEFORE_TRADING"
    ON_BAR = "ON_BAR"
    AFTER_TRADING = "AFTER_TRADING"
    FINALIZED = "FINALIZED"
