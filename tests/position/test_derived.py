"""A class derived from OptionPosition that redefines a figure or a helper
method: every operation that reads the figure or calls the method uses the
derived class's definition, as it would for a Python class.

The position of the table holds an old long holding (2.0, 3), a today's long
holding (3.0, 1) and a today's short holding (1.5, 2); the multiplier is 10,
the latest price 2.5, the previous settle price 2.0, the realized P&L of the
day 7.0 (long) and -3.0 (short), the earlier days' P&L 100.0 and 50.0, the
average opening prices 2.2 and 1.4. Its own figures are then: quantities 4
and 2, holding costs 90.0 and 30.0, average holding prices 2.25 and 1.5,
holding P&L 10.0 and -20.0.
"""
import pytest

from korvane.mod.stock.position_model.derivbook import OptionPosition
from korvane.mod.stock.utils.const import POSITION_EFFECT
from position.optionhost import CODE, DAY, buy_open, order, sell_close, sell_open
from vlquant.const import SIDE

# The figures and methods the position's own operations read or call.
READ_BY_OPERATIONS = {
    "contract_multiplier", "open_orders", "buy_holding_list", "sell_holding_list", "_buy_holding_cost",
    "_sell_holding_cost", "buy_margin", "sell_margin", "margin", "buy_old_quantity", "sell_old_quantity",
    "buy_today_quantity", "sell_today_quantity", "buy_quantity", "sell_quantity", "buy_close_order_quantity",
    "sell_close_order_quantity", "buy_avg_holding_price", "sell_avg_holding_price", "buy_realized_pnl",
    "sell_realized_pnl", "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle",
    "buy_holding_pnl", "sell_holding_pnl", "buy_daily_pnl", "sell_daily_pnl", "buy_pnl", "sell_pnl",
    "buy_avg_open_price", "sell_avg_open_price", "last_price", "prev_settle_price", "markup", "order_book_id",
    "_margin_of", "_close_holding", "_cal_realized_pnl",
}

PROPERTIES = [
    "symbol", "type", "option_type", "datetime", "contract_multiplier", "strike_price", "transaction_cost",
    "open_orders", "buy_holding_list", "sell_holding_list", "_buy_holding_cost", "_sell_holding_cost",
    "buy_margin", "sell_margin", "margin", "buy_old_quantity", "sell_old_quantity", "buy_today_quantity",
    "sell_today_quantity", "buy_quantity", "sell_quantity", "buy_close_order_quantity",
    "sell_close_order_quantity", "closable_buy_quantity", "closable_sell_quantity", "buy_avg_holding_price",
    "sell_avg_holding_price", "buy_realized_pnl", "sell_realized_pnl", "realtime_daily_pnl",
    "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle", "buy_holding_pnl",
    "sell_holding_pnl", "buy_daily_pnl", "sell_daily_pnl", "buy_pnl", "sell_pnl", "pnl", "buy_avg_open_price",
    "sell_avg_open_price", "market_value", "buy_market_value", "sell_market_value", "last_price",
    "prev_settle_price", "markup",
]
METHODS = ["_margin_of", "_close_holding", "_cal_realized_pnl"]


def fixed(value):
    return property(lambda self: value)


def booked(trade, field):
    """Books the trade, then answers the field."""
    def run(pos):
        pos.apply_trade(trade)
        return getattr(pos, field)
    return run


def settled(field):
    def run(pos):
        pos.apply_settlement()
        return getattr(pos, field)
    return run


def recorded(field):
    def run(pos):
        pos.record_holding_price()
        return getattr(pos, field)
    return run


def row(side, key):
    return lambda pos: pos.output_json()[side][key]


def figure(name):
    return lambda pos: getattr(pos, name)


M100 = {"contract_multiplier": fixed(100)}
CASES = [
    # (what the subclass redefines, what is read, expected)
    (M100, "_buy_holding_cost", 900.0),
    (M100, "_sell_holding_cost", 300.0),
    (dict(M100, _buy_holding_cost=fixed(90.0)), "buy_avg_holding_price", 90.0 / 100 / 4),
    (dict(M100, _sell_holding_cost=fixed(30.0)), "sell_avg_holding_price", 30.0 / 100 / 2),
    (M100, "buy_holding_pnl", (2.5 - 2.25) * 4 * 100),
    (M100, "sell_holding_pnl", (1.5 - 2.5) * 2 * 100),
    (M100, "realtime_daily_pnl", (2.5 - 2.25) * 4 * 100 + (1.5 - 2.5) * 2 * 100 + 7.0 - 3.0),
    (M100, "buy_market_value", 4 * 2.5 * 100),
    (M100, "sell_market_value", 2 * 2.5 * 100),
    (M100, "market_value", (4 - 2) * 2.5 * 100),
    (M100, lambda pos: pos._margin_of(2, 3.0), 2 * 100 * 3.0),
    (M100, lambda pos: pos._cal_realized_pnl(2.0, 2.5, SIDE.SELL, 3), (2.5 - 2.0) * 3 * 100),
    (M100, lambda pos: pos.apply_trade(buy_open(1, 3.0)), -(1 * 100 * 3.0)),
    (M100, booked(sell_close(1, 2.5), "_buy_realized_pnl"), 7.0 + (2.5 - 2.0) * 1 * 100),
    (M100, row(0, "pos_value"), 4 * 2.5 * 100),
    ({"buy_holding_list": fixed([(1.0, 5)])}, "_buy_holding_cost", 50.0),
    ({"sell_holding_list": fixed([(1.0, 5)])}, "_sell_holding_cost", 50.0),
    ({"_buy_holding_cost": fixed(60.0)}, "buy_margin", 60.0),
    ({"_buy_holding_cost": fixed(60.0)}, "buy_avg_holding_price", 60.0 / 10 / 4),
    ({"_sell_holding_cost": fixed(60.0)}, "sell_margin", 60.0),
    ({"_sell_holding_cost": fixed(60.0)}, "sell_avg_holding_price", 60.0 / 10 / 2),
    ({"buy_margin": fixed(1000.0)}, "margin", 1030.0),
    ({"buy_margin": fixed(1000.0)}, row(0, "margin"), 1000.0),
    ({"sell_margin": fixed(1000.0)}, "margin", 1090.0),
    ({"sell_margin": fixed(1000.0)}, row(1, "margin"), 1000.0),
    # a closing frees the margin before it minus the margin after it
    ({"margin": property(lambda self: 1000 * self.buy_quantity)},
     lambda pos: pos.apply_trade(sell_close(1, 2.5)), 1000 * 4 - 1000 * 3),
    ({"buy_old_quantity": fixed(10)}, "buy_quantity", 11),
    ({"buy_old_quantity": fixed(10)}, lambda pos: pos.cal_close_today_amount(12, SIDE.SELL), 2),
    ({"sell_old_quantity": fixed(10)}, "sell_quantity", 12),
    ({"sell_old_quantity": fixed(10)}, lambda pos: pos.cal_close_today_amount(12, SIDE.BUY), 2),
    ({"buy_today_quantity": fixed(10)}, "buy_quantity", 13),
    ({"sell_today_quantity": fixed(10)}, "sell_quantity", 10),
    ({"buy_quantity": fixed(8)}, "closable_buy_quantity", 8),
    ({"buy_quantity": fixed(8)}, "buy_avg_holding_price", 90.0 / 10 / 8),
    ({"buy_quantity": fixed(8), "buy_avg_holding_price_before_settle": fixed(2.25)}, "buy_holding_pnl",
     (2.5 - 2.25) * 8 * 10),
    ({"buy_quantity": fixed(8), "buy_avg_holding_price": fixed(2.25)}, "realtime_daily_pnl",
     (2.5 - 2.25) * 8 * 10 + (1.5 - 2.5) * 2 * 10 + 7.0 - 3.0),
    ({"buy_quantity": fixed(8)}, "buy_market_value", 8 * 2.5 * 10),
    ({"buy_quantity": fixed(8)}, "market_value", (8 - 2) * 2.5 * 10),
    ({"buy_quantity": fixed(8)}, row(0, "pos_amount"), 8),
    ({"buy_quantity": fixed(8)}, row(0, "pos_value"), 8 * 2.5 * 10),
    ({"buy_quantity": fixed(8)}, booked(buy_open(4, 3.0), "_buy_avg_open_price"), (2.2 * 8 + 4 * 3.0) / (8 + 4)),
    ({"buy_quantity": fixed(8)}, settled("_buy_old_holding_list"), [(0.5, 8)]),
    ({"sell_quantity": fixed(8)}, "closable_sell_quantity", 8),
    ({"sell_quantity": fixed(8)}, "sell_avg_holding_price", 30.0 / 10 / 8),
    ({"sell_quantity": fixed(8), "sell_avg_holding_price_before_settle": fixed(1.5)}, "sell_holding_pnl",
     (1.5 - 2.5) * 8 * 10),
    ({"sell_quantity": fixed(8), "sell_avg_holding_price": fixed(1.5)}, "realtime_daily_pnl",
     (2.5 - 2.25) * 4 * 10 + (1.5 - 2.5) * 8 * 10 + 7.0 - 3.0),
    ({"sell_quantity": fixed(8)}, "sell_market_value", 8 * 2.5 * 10),
    ({"sell_quantity": fixed(8)}, "market_value", (4 - 8) * 2.5 * 10),
    ({"sell_quantity": fixed(8)}, row(1, "pos_amount"), 8),
    ({"sell_quantity": fixed(8)}, row(1, "pos_value"), 8 * 2.5 * 10),
    ({"sell_quantity": fixed(8)}, booked(sell_open(2, 1.0), "_sell_avg_open_price"), (1.4 * 8 + 2 * 1.0) / (8 + 2)),
    ({"sell_quantity": fixed(8)}, settled("_sell_old_holding_list"), [(0.5, 8)]),
    ({"buy_close_order_quantity": fixed(1)}, "closable_sell_quantity", 2 - 1),
    ({"sell_close_order_quantity": fixed(1)}, "closable_buy_quantity", 4 - 1),
    ({"open_orders": fixed([order(SIDE.SELL, POSITION_EFFECT.CLOSE, 2),
                            order(SIDE.BUY, POSITION_EFFECT.CLOSE_TODAY, 1)])}, "sell_close_order_quantity", 2),
    ({"open_orders": fixed([order(SIDE.SELL, POSITION_EFFECT.CLOSE, 2),
                            order(SIDE.BUY, POSITION_EFFECT.CLOSE_TODAY, 1)])}, "buy_close_order_quantity", 1),
    ({"buy_avg_holding_price": fixed(2.0)}, "buy_avg_holding_price_before_settle", 2.0),
    ({"buy_avg_holding_price": fixed(2.0)}, "realtime_daily_pnl",
     (2.5 - 2.0) * 4 * 10 + (1.5 - 2.5) * 2 * 10 + 7.0 - 3.0),
    ({"buy_avg_holding_price": fixed(2.0)}, recorded("_buy_avg_holding_price_before_settle"), 2.0),
    ({"sell_avg_holding_price": fixed(2.0)}, "sell_avg_holding_price_before_settle", 2.0),
    ({"sell_avg_holding_price": fixed(2.0)}, "realtime_daily_pnl",
     (2.5 - 2.25) * 4 * 10 + (2.0 - 2.5) * 2 * 10 + 7.0 - 3.0),
    ({"sell_avg_holding_price": fixed(2.0)}, recorded("_sell_avg_holding_price_before_settle"), 2.0),
    ({"buy_realized_pnl": fixed(1.0)}, "buy_daily_pnl", 10.0 + 1.0),
    ({"sell_realized_pnl": fixed(1.0)}, "sell_daily_pnl", -20.0 + 1.0),
    ({"buy_avg_holding_price_before_settle": fixed(2.0)}, "buy_holding_pnl", (2.5 - 2.0) * 4 * 10),
    ({"sell_avg_holding_price_before_settle": fixed(2.0)}, "sell_holding_pnl", (2.0 - 2.5) * 2 * 10),
    ({"buy_holding_pnl": fixed(1.0)}, "buy_daily_pnl", 1.0 + 7.0),
    ({"sell_holding_pnl": fixed(1.0)}, "sell_daily_pnl", 1.0 - 3.0),
    ({"buy_daily_pnl": fixed(1.0)}, "buy_pnl", 100.0 + 1.0),
    ({"buy_daily_pnl": fixed(1.0)}, settled("_old_buy_pnl"), 100.0 + 1.0),
    ({"sell_daily_pnl": fixed(1.0)}, "sell_pnl", 50.0 + 1.0),
    ({"sell_daily_pnl": fixed(1.0)}, settled("_old_sell_pnl"), 50.0 + 1.0),
    ({"buy_pnl": fixed(1.0)}, "pnl", 1.0 + 50.0 + (-20.0 - 3.0)),
    ({"buy_pnl": fixed(1.0)}, row(0, "profit_and_loss"), 1.0),
    ({"sell_pnl": fixed(1.0)}, "pnl", 100.0 + (10.0 + 7.0) + 1.0),
    ({"sell_pnl": fixed(1.0)}, row(1, "profit_and_loss"), 1.0),
    ({"buy_avg_open_price": fixed(9.0)}, row(0, "avg_price"), 9.0),
    ({"sell_avg_open_price": fixed(9.0)}, row(1, "avg_price"), 9.0),
    ({"last_price": fixed(4.0)}, "buy_holding_pnl", (4.0 - 2.25) * 4 * 10),
    ({"last_price": fixed(4.0)}, "sell_holding_pnl", (1.5 - 4.0) * 2 * 10),
    ({"last_price": fixed(4.0)}, "realtime_daily_pnl", (4.0 - 2.25) * 4 * 10 + (1.5 - 4.0) * 2 * 10 + 7.0 - 3.0),
    ({"last_price": fixed(4.0)}, "buy_market_value", 4 * 4.0 * 10),
    ({"last_price": fixed(4.0)}, "sell_market_value", 2 * 4.0 * 10),
    ({"last_price": fixed(4.0)}, "market_value", (4 - 2) * 4.0 * 10),
    ({"last_price": fixed(4.0)}, "markup", (4.0 - 2.0) / 2.0),
    ({"last_price": fixed(4.0)}, lambda pos: pos.get_state()["last_price"], 4.0),
    ({"last_price": fixed(4.0)}, row(0, "close_price"), 4.0),
    ({"last_price": fixed(4.0)}, row(1, "close_price"), 4.0),
    ({"last_price": fixed(4.0)}, row(0, "pos_value"), 4 * 4.0 * 10),
    ({"prev_settle_price": fixed(0.5)}, "markup", (2.5 - 0.5) / 0.5),
    ({"markup": fixed(9.0)}, row(0, "markup"), 9.0),
    ({"markup": fixed(9.0)}, row(1, "markup"), 9.0),
    ({"order_book_id": fixed("X")}, row(0, "asset_code"), "X"),
    ({"_margin_of": lambda self, quantity, price: 77.0}, lambda pos: pos.apply_trade(buy_open(1, 3.0)), -77.0),
    ({"_close_holding": lambda self, trade: 5.0}, booked(sell_close(1, 2.5), "_buy_realized_pnl"), 7.0 + 5.0),
    ({"_close_holding": lambda self, trade: 5.0}, booked(sell_close(1, 2.5), "buy_quantity"), 4),
    # the old holding and the today's holding are each one realized part
    ({"_cal_realized_pnl": lambda self, cost_price, trade_price, side, consumed_quantity: 1.0},
     lambda pos: pos._close_holding(sell_close(4, 2.5)), 2.0),
    ({"_cal_realized_pnl": lambda self, cost_price, trade_price, side, consumed_quantity: 1.0},
     booked(sell_close(4, 2.5), "_buy_realized_pnl"), 7.0 + 2.0),
]


def case_id(case):
    redefined, read, _ = case
    return "%s->%s" % ("+".join(sorted(redefined)), read if isinstance(read, str) else "op")


def derived(attrs):
    return type("Derived", (OptionPosition,), dict(attrs))


def fill(pos):
    pos._buy_old_holding_list = [(2.0, 3)]
    pos._buy_today_holding_list = [(3.0, 1)]
    pos._sell_today_holding_list = [(1.5, 2)]
    pos._last_price = 2.5
    pos._buy_realized_pnl, pos._sell_realized_pnl = 7.0, -3.0
    pos._old_buy_pnl, pos._old_sell_pnl = 100.0, 50.0
    pos._buy_avg_open_price, pos._sell_avg_open_price = 2.2, 1.4
    return pos


@pytest.fixture
def host(env):
    env.data_source.pre_settle = 2.0
    env.data_proxy.settle[DAY.date()] = 0.5
    return env


def test_the_table_redefines_every_figure_the_operations_read():
    assert {name for redefined, _, _ in CASES for name in redefined} == READ_BY_OPERATIONS


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_the_operations_use_a_redefined_figure(host, case):
    redefined, read, expected = case
    pos = fill(derived(redefined)(CODE))
    value = getattr(pos, read) if isinstance(read, str) else read(pos)
    assert value == pytest.approx(expected) if isinstance(expected, float) else value == expected


def test_the_class_own_figures_are_properties():
    for name in PROPERTIES:
        assert type(OptionPosition.__dict__[name]) is property, name


def delegating():
    """A subclass whose every figure and helper hands over to the class's own."""
    attrs = {}
    for name in PROPERTIES:
        attrs[name] = property(lambda self, get=OptionPosition.__dict__[name].fget: get(self))
    for name in METHODS:
        attrs[name] = lambda self, *args, own=OptionPosition.__dict__[name]: own(self, *args)
    return derived(attrs)


def day_of_trades(pos, env):
    margins = [pos.apply_trade(t) for t in (buy_open(5, 0.3), sell_open(2, 0.4), buy_open(3, 0.35))]
    margins += [pos.apply_trade(t) for t in (sell_close(6, 0.32), sell_close(1, 0.33))]
    pos.update_last_price()
    pos.record_holding_price()
    pos.start_settlement()
    pos.apply_settlement()
    return margins


def test_redefinitions_that_hand_over_to_the_class_give_its_results(host):
    host.price_board.open = 0.31
    host.data_source.settle[DAY] = 0.34
    own, handing_over = fill(OptionPosition(CODE)), fill(delegating()(CODE))
    assert day_of_trades(own, host) == day_of_trades(handing_over, host)
    assert own.get_state() == handing_over.get_state()
    assert own.output_json() == handing_over.output_json()
    for name in PROPERTIES:
        assert getattr(own, name) == getattr(handing_over, name), name


def test_a_redefinition_made_later_is_used_at_the_next_read(host):
    cls = derived({})
    pos = fill(cls(CODE))
    assert pos.buy_market_value == 4 * 2.5 * 10
    cls.last_price = fixed(4.0)
    assert pos.buy_market_value == 4 * 4.0 * 10
    del cls.last_price
    assert pos.buy_market_value == 4 * 2.5 * 10


def test_a_class_that_takes_over_attribute_lookup_is_asked_for_every_figure(host):
    class Looking(OptionPosition):
        def __getattribute__(self, name):
            if name == "last_price":
                return 4.0
            return OptionPosition.__getattribute__(self, name)

    pos = fill(Looking(CODE))
    assert pos.buy_market_value == 4 * 4.0 * 10
    assert pos.output_json()[0]["close_price"] == 4.0


def test_order_book_id_is_read_through_the_instance_for_host_calls(host):
    pos = fill(derived({"order_book_id": fixed("X")})(CODE))
    assert pos.open_orders == []
    assert host.broker.asked == ["X"]
    pos.apply_settlement()
    assert host.data_proxy.calls[-1] == ("X", DAY)


def test_a_subclass_redefining_nothing_asks_the_host_as_the_class_does(host):
    asked = []
    lookup = host.data_proxy.instruments
    host.data_proxy.instruments = lambda order_book_id: asked.append(order_book_id) or lookup(order_book_id)
    counts = []
    for cls in (OptionPosition, derived({"unrelated": fixed(1)})):
        pos = fill(cls(CODE))
        del asked[:]
        pos.pnl
        pos.margin
        pos.apply_trade(sell_close(1, 2.5))
        counts.append(len(asked))
    assert counts[0] == counts[1] == 3


def test_a_class_with_its_own_setattr_sees_every_field_write(host):
    class Recording(OptionPosition):
        def __setattr__(self, name, value):
            self.__dict__.setdefault("writes", []).append(name)
            OptionPosition.__setattr__(self, name, value)

    pos = fill(Recording(CODE))
    del pos.writes[:]
    pos.apply_trade(buy_open(1, 3.0))
    assert pos.writes == ["_buy_avg_open_price", "_buy_transaction_cost"]
    del pos.writes[:]
    pos.apply_trade(sell_close(2, 2.5))
    assert pos.writes == ["_buy_transaction_cost", "_buy_old_holding_list", "_buy_realized_pnl"]
    assert pos._buy_old_holding_list == [(2.0, 1)]


def test_a_data_descriptor_named_like_a_field_is_used(host):
    class Priced(OptionPosition):
        _last_price = property(lambda self: 4.0, lambda self, value: None)

    pos = fill(Priced(CODE))
    assert "_last_price" not in vars(pos)
    assert pos.buy_market_value == 4 * 4.0 * 10
    assert pos.get_state()["last_price"] == 4.0


def test_the_enumerations_are_read_from_the_module_at_each_booking(host, monkeypatch):
    from types import SimpleNamespace

    from korvane.mod.stock.position_model import derivbook
    pos = fill(OptionPosition(CODE))
    pos.apply_trade(buy_open(1, 3.0))
    assert pos.buy_today_quantity == 2
    monkeypatch.setattr(derivbook, "SIDE", SimpleNamespace(BUY=SIDE.SELL, SELL=SIDE.BUY))
    pos.apply_trade(buy_open(1, 3.0))
    assert (pos.buy_today_quantity, pos.sell_today_quantity) == (2, 3)
