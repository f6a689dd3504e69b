import copy
from types import SimpleNamespace as NS

import numpy as np
import pytest

from korvane.mod.stock.decider import commission as module
from korvane.mod.stock.decider.commission import (BaseCommission, FutureCommission, OptionCommission,
                                                   StockCommission)
from korvane.mod.stock.model import PerShare, PerTrade
from korvane.mod.stock.utils.const import POSITION_EFFECT as PE
from vlquant.const import COMMISSION_TYPE, HEDGE_TYPE, SIDE


def trade(order_book_id="000001.SZ", side=SIDE.BUY, effect=PE.OPEN, price=10.0, quantity=100, today=0):
    return NS(order_book_id=order_book_id, side=side, position_effect=effect, last_price=price,
              last_quantity=quantity, close_today_amount=today, commission=0, transaction_cost=0)


@pytest.fixture
def funds(env):
    env.data_proxy.records["161725.OF"] = NS(type="PublicFund")
    rates = {("161725.OF", True): 0.015, ("161725.OF", False): 0.005}
    env.data_proxy.public_fund_commission = lambda oid, is_buy: rates[(oid, is_buy)]
    return env


def test_module_names():
    names = [k for k in vars(module) if not k.startswith("__")]
    assert names == ["abc", "copy", "with_metaclass", "defaultdict", "HEDGE_TYPE", "COMMISSION_TYPE", "SIDE",
                     "DEFAULT_ACCOUNT_TYPE", "Environment", "POSITION_EFFECT", "PerShare", "PerTrade", "np",
                     "BaseCommission", "StockCommission", "FutureCommission", "OptionCommission"]


def test_base_is_abstract():
    import abc
    assert type(BaseCommission) is abc.ABCMeta and BaseCommission.__abstractmethods__ == frozenset({"get_commission"})
    with pytest.raises(TypeError):
        BaseCommission()
    with pytest.raises(NotImplementedError):
        BaseCommission.get_commission(StockCommission(1), trade())


def test_styles_default_to_a_new_per_share(env):
    decider = StockCommission(1)
    assert list(vars(decider)) == ["cal_styles", "rate", "multiplier", "commission_map", "min_commission"]
    first = decider.get_symbol_cal_style()
    assert type(first) is PerShare and first.values == {} and decider.cal_styles == {"default": first}
    assert decider.get_symbol_cal_style("RB") is not first and set(decider.cal_styles) == {"default", "RB"}
    style = PerTrade(cost=3, symbol="000001.SZ")
    assert decider.set_symbol_cal_style(style) is None and decider.cal_styles["000001.SZ"] is style
    unnamed = PerShare(cost=0.001)
    decider.set_symbol_cal_style(unnamed)
    assert decider.get_symbol_cal_style() is unnamed
    assert decider.commission_map["anything"] == 5
    assert (decider.rate, decider.multiplier, decider.min_commission) == (0.00025, 1, 5)


# (multiplier, min_commission, style, price, quantity, expected)
STOCK_CASES = [
    (1, 5, None, 10.0, 100, 5),                     # 0.25 below the minimum
    (1, 5, None, 100.0, 400, 10.0),
    (1, 5, None, 100.0, 200, 5.0),                  # exactly the minimum: the product itself
    (2, 5, None, 10.0, 100, 5),                     # the minimum is not multiplied
    (2, 5, None, 100.0, 400, 20.0),
    (1, 2, None, 10.0, 100, 2),
    (1.5, 5, PerShare(cost=0.0003, min_trade_cost=0), 10.0, 100, 10.0 * 100 * 0.0003 * 1.5),
    (1, 5, PerShare(min_trade_cost=1), 10.0, 100, 1),
    (1, 5, PerShare(cost=0.001), 10.0, 100, 5),
    (1, 5, PerShare(cost=0.001), 100.0, 100, 10.0),
    (1.5, 5, PerTrade(cost=10), 10.0, 100, 15.0),   # whatever the size
    (1.5, 5, PerTrade(cost=10), 1000.0, 10000, 15.0),
    (1.5, 5, PerTrade(note="x"), 1000.0, 10000, 7.5),  # no cost: the minimum times the multiplier
    (1, 5, PerTrade(), 100.0, 400, 10.0),           # an empty style changes nothing
    (1, 5, PerShare(), 10.0, 100, 5),
]


@pytest.mark.parametrize("multiplier, minimum, style, price, quantity, expected", STOCK_CASES)
def test_stock_commission(env, multiplier, minimum, style, price, quantity, expected):
    decider = StockCommission(multiplier, minimum)
    if style is not None:
        decider.set_symbol_cal_style(copy.deepcopy(style))
    value = decider.get_commission(trade(price=price, quantity=quantity))
    per_trade = isinstance(style, PerTrade) and style.values
    assert value == pytest.approx(expected, rel=1e-15)
    assert type(value) is (np.float64 if per_trade else type(expected))


def test_per_trade_cost_is_a_numpy_float(env):
    decider = StockCommission(2)
    decider.set_symbol_cal_style(PerTrade(cost=3))
    value = decider.get_commission(trade())
    assert type(value) is np.float64 and value == 6.0
    assert decider.get_per_trade_cost() == 6.0 and StockCommission(2).get_per_trade_cost() == 5


def test_per_share_style_stays_written_on_the_decider(env):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(PerShare(cost=0.0003, min_trade_cost=0))
    assert decider.get_commission(trade(price=10.0, quantity=100)) == pytest.approx(0.3)
    assert (decider.rate, decider.min_commission) == (0.0003, 0)
    decider.set_symbol_cal_style(PerShare())  # an empty style: the written values stay
    assert decider.get_commission(trade(price=10.0, quantity=100)) == pytest.approx(0.3)
    decider.set_symbol_cal_style(PerShare(cost=0.001))  # falls back to the written minimum 0
    assert decider.get_commission(trade(price=10.0, quantity=10)) == pytest.approx(0.1)
    assert decider.get_rate() == 0.001 and decider.get_min_commission() == 0


def test_style_of_the_stock_itself_has_no_effect(env):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(PerTrade(cost=100, symbol="000001.SZ"))
    assert decider.get_commission(trade(price=100.0, quantity=400)) == 10.0


@pytest.mark.parametrize("side, quantity, expected", [
    (SIDE.BUY, 1000, 10.0 * 1000 * (0.015 / 1.015) * 2),
    (SIDE.BUY, 1, 10.0 * 1 * (0.015 / 1.015) * 2),       # no minimum
    (SIDE.SELL, 1000, 10.0 * 1000 * 0.005 * 2),
])
def test_public_fund(funds, side, quantity, expected):
    decider = StockCommission(2)
    decider.set_symbol_cal_style(PerTrade(cost=99))  # not consulted for funds
    value = decider.get_commission(trade("161725.OF", side=side, price=10.0, quantity=quantity))
    assert value == pytest.approx(expected, rel=1e-15)


def future_record(**fees):
    from vlquant.model.instrument import Instrument
    record = {"order_book_id": "RB2010", "type": "futures", "futures_variety_code": "RB", "account_type": "按成交额",
              "contract_multiplier": 10, "open_position_fee": 0.0001, "close_position_fee": 0.0002,
              "close_today_position_fee": 0.0005}
    record.update(fees)
    return Instrument(record)


@pytest.fixture
def futures(env):
    records = {"RB2010": future_record()}
    env.data_proxy.records.update(records)
    return records


# (account_type, effect, price, quantity, today, expected)
FUTURE_CASES = [
    ("按成交额", PE.OPEN, 4000.0, 2, 0, 4000.0 * 2 * 10 * 0.0001),
    (COMMISSION_TYPE.BY_MONEY, PE.OPEN, 4000.0, 2, 0, 4000.0 * 2 * 10 * 0.0001),
    ("按成交额", PE.CLOSE, 4000.0, 5, 2, 4000.0 * 3 * 10 * 0.0002 + 4000.0 * 2 * 10 * 0.0005),
    ("按成交额", PE.CLOSE_TODAY, 4000.0, 5, 5, 4000.0 * 5 * 10 * 0.0005),
    ("按成交额", PE.CLOSE_ONLY_TODAY, 4000.0, 9, 3, 4000.0 * 3 * 10 * 0.0005),  # close_today_amount, not quantity
    ("按手数", PE.OPEN, 4000.0, 2, 0, 2 * 0.0001),
    ("按手数", PE.CLOSE, 4000.0, 5, 2, 3 * 0.0002 + 2 * 0.0005),
    ("按手数", PE.CLOSE_ONLY_TODAY, 4000.0, 9, 3, 6 * 0.0002 + 3 * 0.0005),   # the ordinary split by volume
    (COMMISSION_TYPE.BY_VOLUME, PE.OPEN, 4000.0, 2, 0, 2 * 0.0001),
]


@pytest.mark.parametrize("kind, effect, price, quantity, today, expected", FUTURE_CASES)
def test_future_commission(env, futures, kind, effect, price, quantity, today, expected):
    futures["RB2010"].account_type = kind
    value = FutureCommission(3).get_commission(trade("RB2010", effect=effect, price=price, quantity=quantity,
                                                     today=today))
    assert value == pytest.approx(expected, rel=1e-12)


def test_future_style_overrides_a_copy_of_the_instrument(env, futures):
    decider = FutureCommission(1)
    style = PerShare(symbol="RB", type="future", open_cost=0.0002, contract_multiplier=20, not_a_field=1)
    decider.set_symbol_cal_style(style)
    value = decider.get_commission(trade("RB2010", price=4000.0, quantity=2))
    assert value == pytest.approx(4000.0 * 2 * 20 * 0.0002)
    assert style.values["open_position_fee"] == 0.0002 and "close_position_fee" not in style.values
    record = futures["RB2010"]
    assert (record.open_position_fee, record.contract_multiplier) == (0.0001, 10)  # the host record is unchanged
    assert not hasattr(record, "not_a_field")


@pytest.mark.parametrize("values", [{"type": "future", "open_cost": 0.01},              # no symbol
                                    {"symbol": "CU", "type": "future", "open_cost": 0.01},  # another variety
                                    {"symbol": "RB", "type": "stock", "open_cost": 0.01}])  # not a futures style
def test_future_style_that_does_not_apply(env, futures, values):
    decider = FutureCommission(1)
    decider.cal_styles["RB"] = PerShare(**values)
    value = decider.get_commission(trade("RB2010", price=4000.0, quantity=2))
    assert value == pytest.approx(4000.0 * 2 * 10 * 0.0001)
    assert decider.cal_styles["RB"].values["open_position_fee"] == 0.01  # the fee keys are copied all the same


def test_future_style_without_type_is_reported(env, futures):
    decider = FutureCommission(1)
    decider.set_symbol_cal_style(PerShare(symbol="RB", open_cost=0.01))
    with pytest.raises(ValueError, match="RB"):
        decider.get_commission(trade("RB2010"))


def test_future_variety_without_style_uses_the_instrument(env, futures):
    decider = FutureCommission(1)
    assert decider.get_commission(trade("RB2010", price=4000.0, quantity=1)) == pytest.approx(4.0)
    assert type(decider.cal_styles["RB"]) is PerShare and decider.cal_styles["RB"].values == {}
    assert decider.hedge_type is HEDGE_TYPE.SPECULATION and decider.multiplier == 1


def test_future_fee_that_is_no_number(env, futures):
    futures["RB2010"].open_position_fee = "free"
    with pytest.raises(ValueError):
        FutureCommission(1).get_commission(trade("RB2010"))


@pytest.mark.parametrize("side, effect, expected", [
    (SIDE.SELL, PE.OPEN, 0), (SIDE.SELL, PE.CLOSE, 15), (SIDE.BUY, PE.OPEN, 15), (SIDE.BUY, PE.CLOSE, 15)])
def test_option_commission(env, side, effect, expected):
    decider = OptionCommission()
    value = decider.get_commission(trade("10002000.SH", side=side, effect=effect, quantity=3))
    assert value == expected and type(value) is int and decider.cost == 5


def test_host_errors_pass_through(env):
    with pytest.raises(KeyError):
        StockCommission(1).get_commission(trade("UNKNOWN"))
    with pytest.raises(TypeError):
        StockCommission(1).get_commission(trade(price=None))


@pytest.mark.parametrize("call", [lambda: StockCommission(), lambda: StockCommission(1, 2, 3),
                                  lambda: FutureCommission(), lambda: OptionCommission(1),
                                  lambda: StockCommission(1).get_commission()])
def test_argument_counts(call):
    with pytest.raises(TypeError):
        call()


def test_keyword_arguments(env):
    assert StockCommission(multiplier=2, min_commission=1).min_commission == 1
    assert FutureCommission(multiplier=1, hedge_type="H").hedge_type == "H"
    assert StockCommission(1).get_commission(trade=trade(price=100.0, quantity=400)) == 10.0
