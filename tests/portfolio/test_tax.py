from types import SimpleNamespace as NS

import pytest

from korvane.mod.stock.decider import tax as module
from korvane.mod.stock.decider.tax import BaseTax, FutureTax, OptionTax, StockTax
from vlquant.const import SIDE


def trade(order_book_id="000001.SZ", side=SIDE.SELL, price=10.0, quantity=1000):
    return NS(order_book_id=order_book_id, side=side, last_price=price, last_quantity=quantity)


def test_module_names():
    names = [k for k in vars(module) if not k.startswith("__")]
    assert names == ["abc", "with_metaclass", "SIDE", "Environment", "BaseTax", "StockTax", "FutureTax", "OptionTax"]


def test_base_is_abstract():
    with pytest.raises(TypeError):
        BaseTax()
    with pytest.raises(NotImplementedError):
        BaseTax.get_tax(StockTax(), trade())
    assert "__init__" not in vars(BaseTax)


# (rate, order_book_id, side, price, quantity, expected)
CASES = [
    (None, "000001.SZ", SIDE.SELL, 10.0, 1000, 10.0),
    (None, "000001.SZ", SIDE.BUY, 10.0, 1000, 0),
    (0, "000001.SZ", SIDE.SELL, 10.0, 1000, 0.0),
    (0.0005, "600000.SH", SIDE.SELL, 12.5, 200, 12.5 * 200 * 0.0005),
    (None, "510050.SH", SIDE.SELL, 3.0, 1000, 0),   # a fund: untaxed
    (None, "000300.SH", SIDE.SELL, 3.0, 1000, 0),
    (None, "RB2010", SIDE.SELL, 3.0, 1000, 0),
]


@pytest.mark.parametrize("rate, order_book_id, side, price, quantity, expected", CASES)
def test_stock_tax(env, rate, order_book_id, side, price, quantity, expected):
    decider = StockTax(rate)
    value = decider.get_tax(trade(order_book_id, side, price, quantity))
    assert value == pytest.approx(expected, rel=1e-15) and type(value) is type(expected)


def test_rate_defaults():
    assert StockTax().rate == 0.001 and StockTax(None).rate == 0.001 and StockTax(rate=0).rate == 0
    assert FutureTax().rate == 0 and OptionTax(rate=0.5).rate == 0.5


def test_cal_tax_taxes_only_the_host_sell_side(env):
    decider = StockTax()
    assert decider.cal_tax("000001.SZ", 10.0, 1000, SIDE.SELL) == 10.0
    for side in (SIDE.BUY, "SELL", None):
        assert decider.cal_tax("000001.SZ", 10.0, 1000, side) == 0
    assert decider.cal_tax(symbol="000001.SZ", price=2, amount=3, side=SIDE.SELL) == 6 * 0.001


def test_get_tax_hands_the_parts_to_cal_tax(env):
    seen = []

    class Recording(StockTax):
        def cal_tax(self, *args):
            seen.append(args)
            return "t"

    assert Recording().get_tax(trade(price=2.0, quantity=3)) == "t"
    assert seen == [("000001.SZ", 2.0, 3, SIDE.SELL)]
    plain = StockTax()
    assert plain.get_tax(trade(price=2.0, quantity=3)) == pytest.approx(0.006)
    plain.cal_tax = lambda *args: seen.append(args) or "i"  # an instance attribute shadows the method
    assert plain.get_tax(trade(price=2.0, quantity=3)) == "i" and seen[-1] == ("000001.SZ", 2.0, 3, SIDE.SELL)
    del plain.cal_tax
    assert plain.get_tax(trade(price=2.0, quantity=3)) == pytest.approx(0.006)


@pytest.mark.parametrize("cls", [FutureTax, OptionTax])
def test_futures_and_options_are_never_taxed(cls):
    value = cls(rate=0.5).get_tax(object())  # the trade is not read
    assert value == 0 and type(value) is int


def test_instrument_lookup_errors_pass(env):
    with pytest.raises(KeyError):
        StockTax().get_tax(trade("UNKNOWN"))
