"""Figures of a position, checked against numbers worked out by hand. The
contract multiplier is 10 unless a test says otherwise."""
import math
from fractions import Fraction

import pytest

from korvane.mod.stock.position_model.derivbook import OptionPosition
from korvane.mod.stock.utils.const import POSITION_EFFECT
from position.optionhost import CODE, NAN, buy_open, instrument, order, sell_close, sell_open
from vlquant.const import DEFAULT_ACCOUNT_TYPE, SIDE

INT_ZERO = ["buy_old_quantity", "sell_old_quantity", "buy_today_quantity", "sell_today_quantity",
            "buy_quantity", "sell_quantity", "_buy_holding_cost", "_sell_holding_cost", "buy_margin",
            "sell_margin", "margin", "buy_avg_holding_price", "sell_avg_holding_price"]
FLOAT_ZERO = ["transaction_cost", "buy_realized_pnl", "sell_realized_pnl", "buy_avg_open_price",
              "sell_avg_open_price", "buy_holding_pnl", "sell_holding_pnl", "buy_daily_pnl", "sell_daily_pnl",
              "buy_pnl", "sell_pnl", "pnl", "realtime_daily_pnl", "market_value", "buy_market_value",
              "sell_market_value"]


def test_new_position(pos):
    pos._last_price = 1.5
    for name in INT_ZERO:
        value = getattr(pos, name)
        assert value == 0 and type(value) is int, name
    for name in FLOAT_ZERO:
        value = getattr(pos, name)
        assert value == 0.0 and type(value) is float, name
    assert pos.buy_holding_list == [] and pos.sell_holding_list == []


def test_instrument_fields_and_identity(pos, env):
    env.data_proxy.by_id[CODE] = instrument(multiplier=5000, strike_price=3.1, option_type="P")
    assert (pos.symbol, pos.contract_multiplier, pos.strike_price, pos.option_type) == (CODE, 5000, 3.1, "P")
    assert pos.type == DEFAULT_ACCOUNT_TYPE.OPTION.name == "OPTION"
    assert pos.datetime is env.calendar_dt
    # the instrument is looked up afresh on every read
    env.data_proxy.by_id[CODE] = instrument(multiplier=100)
    assert pos.contract_multiplier == 100


def test_one_long_holding(pos):
    pos._buy_today_holding_list = [(2.0, 3)]
    pos._last_price = 2.5
    assert (pos._buy_holding_cost, pos.buy_margin, pos.margin) == (60.0, 60.0, 60.0)
    assert pos.buy_avg_holding_price == 2.0
    assert pos.buy_holding_pnl == 15.0
    assert (pos.buy_market_value, pos.market_value) == (75.0, 75.0)


def test_old_and_today_holdings(pos):
    pos._buy_old_holding_list = [(2.0, 3)]
    pos._buy_today_holding_list = [(3.0, 1)]
    old, today = pos._buy_old_holding_list, pos._buy_today_holding_list
    assert pos.buy_holding_list == [(2.0, 3), (3.0, 1)]
    assert pos.buy_holding_list is not old and old == [(2.0, 3)] and today == [(3.0, 1)]
    assert (pos.buy_old_quantity, pos.buy_today_quantity, pos.buy_quantity) == (3, 1, 4)
    assert pos._buy_holding_cost == 90.0
    assert pos.buy_avg_holding_price == 2.25


def test_one_short_holding(pos):
    pos._sell_today_holding_list = [(1.5, 2)]
    pos._last_price = 1.25
    assert pos.sell_holding_pnl == 5.0
    assert pos.sell_market_value == 25.0
    assert pos.market_value == -25.0
    assert pos.sell_margin == 30.0


def test_side_emptied_by_settlement(pos):
    pos._buy_old_holding_list = [(0.5, 0)]
    assert pos.buy_quantity == 0 and type(pos.buy_quantity) is int
    assert pos.buy_avg_holding_price == 0 and type(pos.buy_avg_holding_price) is int
    assert pos.buy_margin == 0.0 and type(pos.buy_margin) is float
    pos._buy_old_holding_list = [(NAN, 0)]
    assert math.isnan(pos.buy_margin)
    assert pos.buy_avg_holding_price == 0


def test_a_day_of_trades_and_prices(pos, env):
    """Buy 4 at 1.0 and 2 at 1.3, sell 3 to open at 1.2, then sell 3 long
    contracts at 1.25, with the price board's open moving from 1.1 to 1.4."""
    board = env.price_board
    pos.apply_trade(buy_open(4, 1.0, cost=2.0))
    pos.apply_trade(buy_open(2, 1.3, cost=1.0))
    pos.apply_trade(sell_open(3, 1.2, cost=1.5))
    board.open = 1.1
    # long: 6 held at (4*1.0 + 2*1.3)/6 = 1.1; short: 3 at 1.2
    assert pos.buy_avg_holding_price == pytest.approx(1.1)
    assert pos.buy_avg_open_price == pytest.approx(1.1)
    assert pos.buy_holding_pnl == pytest.approx(0.0)
    assert pos.sell_holding_pnl == pytest.approx((1.2 - 1.1) * 3 * 10)
    assert pos.pnl == pytest.approx(3.0)
    assert pos.margin == pytest.approx(66.0 + 36.0)
    assert pos.market_value == pytest.approx((6 - 3) * 1.1 * 10)

    pos.apply_trade(sell_close(3, 1.25, cost=1.5))
    board.open = 1.4
    # the closing ate 3 of the 4 at 1.0: realized (1.25-1.0)*3*10 = 7.5
    # long left: (1.0, 1) and (1.3, 2), average 3.6/3 = 1.2
    assert pos._buy_today_holding_list == [(1.3, 2), (1.0, 1)]
    assert pos.buy_realized_pnl == pytest.approx(7.5)
    assert pos.buy_avg_holding_price == pytest.approx(1.2)
    assert pos.buy_holding_pnl == pytest.approx((1.4 - 1.2) * 3 * 10)
    assert pos.buy_daily_pnl == pytest.approx(6.0 + 7.5)
    assert pos.sell_holding_pnl == pytest.approx((1.2 - 1.4) * 3 * 10)
    assert pos.sell_daily_pnl == pytest.approx(-6.0)
    assert pos.pnl == pytest.approx(13.5 - 6.0)
    assert pos.realtime_daily_pnl == pytest.approx(7.5)
    assert pos.buy_market_value == pytest.approx(42.0)
    assert pos.sell_market_value == pytest.approx(42.0)
    assert pos.market_value == pytest.approx(0.0)
    assert pos.margin == pytest.approx(36.0 + 36.0)
    assert pos.transaction_cost == pytest.approx(6.0)
    assert pos.buy_avg_open_price == pytest.approx(1.1)
    # nothing is kept: the board's price is asked for at every read
    before = len(board.calls)
    pos.market_value, pos.market_value
    assert len(board.calls) == before + 2


def test_close_order_quantities(pos, env):
    env.broker.orders = [order(SIDE.SELL, POSITION_EFFECT.CLOSE_TODAY, 2), order(SIDE.SELL, POSITION_EFFECT.OPEN, 5),
                         order(SIDE.BUY, POSITION_EFFECT.CLOSE, 1),
                         order(SIDE.BUY, POSITION_EFFECT.CLOSE_ONLY_TODAY, 7)]
    pos._buy_today_holding_list = [(1.0, 3)]
    assert pos.open_orders is env.broker.orders
    assert env.broker.asked == [CODE]
    assert (pos.sell_close_order_quantity, pos.buy_close_order_quantity) == (2, 1)
    assert (pos.closable_buy_quantity, pos.closable_sell_quantity) == (1, -1)
    env.broker.orders = []
    assert pos.buy_close_order_quantity == 0 and type(pos.buy_close_order_quantity) is int


def test_settled_figures_answer_the_recorded_day(pos):
    pos._buy_today_holding_list = [(1.0, 2)]
    pos._last_price = 1.5
    pos._old_buy_pnl = 4.0
    pos._buy_realized_pnl = 3.0
    pos._buy_realized_pnl_before_settle = 8.0
    pos._buy_avg_holding_price_before_settle = 0.9
    assert pos.buy_pnl == pytest.approx(4.0 + (1.5 - 1.0) * 2 * 10 + 3.0)
    pos._settle_price = 1.2
    pos.start_settlement()
    assert pos.buy_pnl == 4.0
    assert pos.buy_realized_pnl == 8.0
    assert pos.buy_avg_holding_price_before_settle == 0.9
    assert pos.buy_holding_pnl == pytest.approx((1.2 - 0.9) * 2 * 10)
    assert pos.buy_daily_pnl == pytest.approx(6.0 + 8.0)
    # the live figures ignore the switch
    assert pos.buy_avg_holding_price == 1.0
    assert pos.realtime_daily_pnl == pytest.approx((1.2 - 1.0) * 2 * 10 + 3.0)
    pos._is_settled = 1  # any true value counts
    assert pos.buy_pnl == 4.0


def test_markup(pos, env):
    pos._last_price = 0.33
    env.data_source.pre_settle = 0.3
    assert pos.markup == pytest.approx(0.1)
    assert pos.prev_settle_price == 0.3
    env.data_source.pre_settle = 0
    with pytest.raises(ZeroDivisionError):
        pos.markup
    env.data_source.pre_settle = NAN
    assert math.isnan(pos.markup)


def test_nan_latest_price_spreads_even_to_an_empty_side(pos):
    pos._buy_today_holding_list = [(1.0, 2)]
    for name in ["buy_holding_pnl", "sell_holding_pnl", "buy_daily_pnl", "sell_daily_pnl", "buy_pnl", "sell_pnl",
                 "pnl", "realtime_daily_pnl", "market_value", "buy_market_value", "sell_market_value"]:
        assert math.isnan(getattr(pos, name)), name
    assert pos.margin == 20.0


def test_holdings_as_lists_and_bad_holdings(pos):
    pos._buy_old_holding_list = [[2.0, 3]]
    pos._buy_today_holding_list = [[3.0, 1]]
    assert (pos.buy_quantity, pos._buy_holding_cost) == (4, 90.0)
    pos._buy_today_holding_list = [(3.0, 1, 9)]
    with pytest.raises(ValueError):
        pos.buy_quantity
    pos._buy_today_holding_list = [(3.0,)]
    with pytest.raises(ValueError):
        pos.margin
    pos._buy_today_holding_list = [5]
    with pytest.raises(TypeError):
        pos.buy_today_quantity


def test_zero_multiplier_with_contracts(pos, env):
    env.data_proxy.by_id[CODE] = instrument(multiplier=0)
    pos._buy_today_holding_list = [(1.0, 2)]
    with pytest.raises(ZeroDivisionError):
        pos.buy_avg_holding_price


def test_host_errors_reach_the_reader(pos, env):
    pos._buy_today_holding_list = [(1.0, 2)]
    del env.data_proxy.by_id[CODE]
    with pytest.raises(KeyError):
        pos.margin
    assert pos.buy_quantity == 2  # figures that need no instrument still answer
    env.broker = None
    with pytest.raises(AttributeError):
        pos.open_orders


def test_figures_are_read_only_and_class_surface(pos):
    from korvane.mod.stock.position_model import derivbook
    from vlquant.model.base_position import BasePosition
    from vlquant.utils.repr import property_repr
    for name in ["pnl", "margin", "last_price", "buy_quantity", "markup", "symbol"]:
        with pytest.raises(AttributeError):
            setattr(pos, name, 1)
    assert OptionPosition.__bases__ == (BasePosition,)
    assert OptionPosition.__module__ == "korvane.mod.stock.position_model.derivbook"
    assert OptionPosition.__abandon_properties__ == []
    assert OptionPosition.__repr__ is property_repr
    assert [k for k in vars(derivbook) if not k.startswith("__")] == [
        "SIDE", "DEFAULT_ACCOUNT_TYPE", "BasePosition", "Environment", "property_repr", "POSITION_EFFECT",
        "OptionPosition"]
    properties = [k for k, v in vars(OptionPosition).items() if isinstance(v, property)]
    assert len(properties) == 47
    assert properties[:3] == ["symbol", "type", "option_type"]
    assert properties[-3:] == ["last_price", "prev_settle_price", "markup"]
    methods = [k for k, v in vars(OptionPosition).items() if callable(v) and not k.startswith("__")]
    assert methods == ["get_state", "set_state", "is_expired", "cal_close_today_amount", "_margin_of",
                       "start_settlement", "end_settlement", "start_pre_before_trading", "end_pre_before_trading",
                       "start_before_trading", "end_before_trading", "record_holding_price", "update_last_price",
                       "update_settle_price", "_cal_realized_pnl", "_close_holding", "apply_trade",
                       "apply_settlement", "apply_exercise", "output_json"]


def test_repr_is_the_hosts(pos):
    pos._last_price = 1.0
    pos._buy_today_holding_list = [(1.0, 2)]
    text = repr(pos)
    assert text.startswith("OptionPosition(") and "buy_quantity=2" in text and "margin=20.0" in text


HOLDINGS = {
    "ints": [(1.0, 3), (2.0, 4)],
    "floats in order": [(0.1, 0.1), (0.2, 0.2), (0.3, 0.3), (1e16, 1.0), (1.0, 1.0)],
    "ints then floats": [(1.5, 2), (0.1, 0.7), (3.0, 5)],
    "beyond a C long": [(1.0, 2 ** 62), (1.0, 2 ** 62), (0.5, 2 ** 70)],
    "ints beyond a double": [(3, 2 ** 53 + 1), (0.1, 2 ** 53 + 1)],
    "bools": [(True, True), (0.5, False), (2, True)],
    "fractions": [(Fraction(1, 3), Fraction(2, 3)), (0.25, 2)],
    "negative": [(-1.5, 2), (2.0, -3)],
}


@pytest.mark.parametrize("case", list(HOLDINGS), ids=list(HOLDINGS))
@pytest.mark.parametrize("multiplier", [10, 0.1, 2 ** 60, Fraction(1, 7)])
def test_sums_agree_with_python_on_this_interpreter(pos, env, case, multiplier):
    """The quantities and costs are what Python's sum over the same values
    gives, type included, whatever the number types."""
    env.data_proxy.by_id[CODE] = instrument(multiplier=multiplier)
    holdings = HOLDINGS[case]
    pos._buy_today_holding_list = list(holdings)
    quantity = sum(q for p, q in holdings)
    cost = sum(p * q * multiplier for p, q in holdings)
    for got, want in [(pos.buy_today_quantity, quantity), (pos.buy_quantity, 0 + quantity),
                      (pos._buy_holding_cost, cost), (pos.margin, cost + 0)]:
        assert type(got) is type(want) and repr(got) == repr(want)


@pytest.mark.parametrize("price, quantity, multiplier", [
    (2.5, 3, 10), (2.5, 3, 2.5), (2, 3, 10), (True, 3, 10), (2.5, 2 ** 60 + 1, 3), (2.5, 3, 2 ** 70 + 1),
    (float("inf"), 3, 10), (2.5, 3, Fraction(1, 3)), (Fraction(5, 2), 3, 0.1),
])
def test_holding_arithmetic_keeps_the_interpreter_results_and_types(pos, env, price, quantity, multiplier):
    env.data_proxy.by_id[CODE] = instrument(multiplier=multiplier)
    pos._buy_today_holding_list = [(price, quantity)]
    pos._last_price = 0.75
    expected_cost = price * quantity * multiplier
    for value, expected in [(pos.margin, 0 + expected_cost + 0),
                            (pos.buy_market_value, quantity * 0.75 * multiplier),
                            (pos.buy_holding_pnl, (0.75 - expected_cost / multiplier / quantity) * quantity * multiplier)]:
        assert type(value) is type(expected) and (value == expected or math.isnan(expected))


def test_holding_arithmetic_raises_as_the_interpreter_does(pos, env):
    pos._buy_today_holding_list = [(2.5, 10 ** 400)]
    with pytest.raises(OverflowError):
        pos.margin
    pos._buy_today_holding_list = [(2.5, 3)]
    env.data_proxy.by_id[CODE] = instrument(multiplier=0)
    with pytest.raises(ZeroDivisionError):
        pos.buy_avg_holding_price
