"""Side, market and price-type code tables, both ways, stock and credit."""
import enum
import re

import pytest

from korvane.mod.tradeapi.api import margindesk, stockdesk

SIDE = stockdesk.SIDE
MARKET = stockdesk.MARKET
CREDIT_MARKET = margindesk.MARKET
PRICETYPE = stockdesk.PRICETYPE

SIDES = [("BUY", 0), ("SALE", 1), ("PURCHASE", 4), ("REDEEM", 5), ("FINANCE_BUY", 6), ("STOCK_SALE", 7),
         ("SALE_REPAY", 8), ("BUY_REPAY", 9), ("DIRECT_REPAY", 10), ("STOCK_REPAY", 11),
         ("STOCK_REPAY_TRANSFER", 14), ("STOCK_LEFT_TRANSFER", 15), ("IPO", 16)]


def test_side_enumeration():
    assert [(m.name, m.value) for m in SIDE] == SIDES
    assert issubclass(SIDE, stockdesk.SideMixin) and issubclass(SIDE, enum.Enum)
    assert SIDE.BUY != 0 and SIDE(16) is SIDE.IPO


@pytest.mark.parametrize("num, expected", [(v, n) for n, v in SIDES] + [
    (2, 2), (3, 3), (12, 12), (13, 13), (17, 17), (99, 99), (-1, -1), ("1", "1"), (None, None), (1.0, "SALE"),
    ([1], [1]),
])
def test_side_revert(num, expected):
    assert SIDE.revert(num) == expected
    assert type(SIDE.revert(num)) is type(expected)


def test_side_mixin_serves_another_enumeration():
    class Other(stockdesk.SideMixin, enum.Enum):
        LONG = "1"
        SHORT = "2"

    assert Other.revert("2") == "SHORT"
    assert Other.revert(1) == 1


CONVERT = [("600000.SH", 2, 82), ("000001.SZ", 1, 81), ("159915.OF", 1, 81), ("510300.OF", 2, 82),
           ("430047.BJ", 3, None), ("600000", None, None), ("600000.sh", None, None), ("000001.OF", None, None),
           (".SH", None, None), ("600000.SH\n", 2, 82), ("6000\n00.SH", None, None), ("a.b.SZ", 1, 81)]


@pytest.mark.parametrize("symbol, stock_code, credit_code", CONVERT)
def test_market_convert(symbol, stock_code, credit_code):
    assert MARKET.convert(symbol) == stock_code
    assert CREDIT_MARKET.convert(symbol) == credit_code


REVERT = [("600000", "SH"), ("688001", "SH"), ("689009", "SH"), ("110011", "SH"), ("510300", "SH"),
          ("000001", "SZ"), ("300750", "SZ"), ("120001", "SZ"), ("159915", "SZ"), ("160105", "SZ"),
          ("170001", "SZ"), ("180001", "SZ"), ("430047", "BJ"), ("830799", "BJ"), ("900901", "BJ"),
          ("200002", None), ("130001", None), ("700001", None), ("60", None), ("5", None), ("600", "SH"),
          ("60000A", None), ("600000\n", "SH"), ("", None)]


@pytest.mark.parametrize("code, suffix", REVERT)
def test_market_revert(code, suffix):
    assert MARKET.revert(code) == suffix
    # the credit class keeps the stock suffix table
    assert CREDIT_MARKET.revert(code) == suffix


# Texts at the edges of the patterns' shapes: newlines (`$` before a final one,
# `.` not across one), missing parts, digits outside ASCII.
EDGES = ["600000\n\n", "\n600000", "60\n0000", "1\n2.OF", "ab.SZ\n", "ab.SZ\n\n", "\n.SZ", "６００000",
         "600000.ＳＨ", "1.OF", "5.OF", "15.OF", "51.OF", "x.OFF", ".OF", "1..OF", "1.OF.OF", "00", "001",
         "0012a", "12", "123", "4", "40", "9a", "688", "6880", ".SZ.SZ", "a.SZ.SH", "600000.SZ ", " 600000"]


@pytest.mark.parametrize("text", [c for c, _ in REVERT] + [s for s, _, _ in CONVERT] + EDGES)
def test_market_tables_answer_as_their_patterns(text):
    """Both operations take the first pattern of the class's table that matches."""
    for cls in (MARKET, CREDIT_MARKET):
        for table, op in ((cls.re_convert, cls.convert), (cls.re_revert, cls.revert)):
            want = next((v for p, v in table.items() if re.match(p, text)), None)
            assert op(text) == want


def test_market_tables_read_through_the_class():
    assert issubclass(CREDIT_MARKET, MARKET)
    assert CREDIT_MARKET.re_revert is MARKET.re_revert
    assert list(CREDIT_MARKET.re_convert.values()) == [81, 82, 81, 82]
    assert MARKET.convert("000001.SZ") == 1  # unchanged by the credit class

    class Local(MARKET):
        re_revert = {r"^(7)\d+$": "XX", r"^(70)\d+$": "YY"}

    assert Local.revert("700001") == "XX"  # first pattern wins
    assert Local.revert("600000") is None


@pytest.mark.parametrize("bad", [None, 600000])
def test_market_needs_text(bad):
    with pytest.raises(TypeError):
        MARKET.revert(bad)
    with pytest.raises(TypeError):
        MARKET.convert(bad)


@pytest.mark.parametrize("num, text", [(0, "限价单"), (3, "市价单"), (1, None), ("0", None), (None, None),
                                       (0.0, "限价单")])
def test_price_type_revert(num, text):
    assert PRICETYPE.revert(num) == text


def test_trade_api_carries_the_tables():
    assert stockdesk.TradeAPI.SIDE is SIDE
    assert stockdesk.TradeAPI.MARKET is MARKET
    assert stockdesk.TradeAPI.PRICETYPE is PRICETYPE
    assert margindesk.TradeCredit.MARKET is CREDIT_MARKET
    assert margindesk.TradeCredit.SIDE is SIDE


def test_module_surface():
    assert stockdesk.__all__ == ["TradeAPI"]
    assert margindesk.__all__ == ["TradeCredit"]
    for name in ("TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"):
        assert getattr(margindesk, name) is getattr(stockdesk, name)
    from korvane.utils.exception import TradeException
    assert stockdesk.TradeException is TradeException
    assert stockdesk.TradeAPI.register_push.__doc__ == "注册推送回调"
