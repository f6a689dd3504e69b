from types import SimpleNamespace as NS

import pytest

from korvane.mod.stock.account_model import indexshadow as module
from korvane.mod.stock.account_model.indexshadow import BenchmarkAccount


class Bars(object):
    """The engine's bar dict for one moment: id -> bar with a close."""

    def __init__(self, closes):
        self.closes = closes

    def __getitem__(self, order_book_id):
        return NS(close=self.closes[order_book_id])


@pytest.fixture
def make(env):
    from korvane.mod.stock.account_model.stock_account import StockPosition
    from vlquant.model.base_position import Positions

    def build(cash, held=()):
        positions = Positions(StockPosition)
        for order_book_id in held:
            positions.get_or_create(order_book_id)
        account = BenchmarkAccount(cash, positions)
        account.register_event()
        return account

    return build


def publish(env, kind, **attrs):
    from vlquant.events import Event
    env.event_bus.publish_event(Event(kind, **attrs))


def bar(env, close):
    from vlquant.events import EVENT
    publish(env, EVENT.PRE_BAR, bar_dict=Bars({"000300.SH": close, "000001.SZ": 99.0}))


def tick(env, order_book_id, last):
    from vlquant.events import EVENT
    publish(env, EVENT.TICK, tick=NS(order_book_id=order_book_id, last=last))


def test_class_and_module():
    from korvane.mod.stock.account_model.stock_account import StockAccount
    assert BenchmarkAccount.__bases__ == (StockAccount,)
    assert module.StockAccount is StockAccount


def test_construction(env):
    from vlquant.model.base_position import Positions
    positions = Positions(object)
    account = BenchmarkAccount(100, positions, {"t"}, 5)
    assert account.benchmark == "000300.SH" and account._positions is positions and account._total_cash == 100
    assert account._backward_trade_set == {"t"} and account.dividend_receivable == 5
    default = BenchmarkAccount(total_cash=1, positions=positions)
    assert default._backward_trade_set == set() and default._dividend_receivable is None
    env.config.base.benchmark = "000905.SH"
    assert account.benchmark == "000300.SH"  # read once
    with pytest.raises(TypeError, match="positional argument"):
        BenchmarkAccount(1)
    with pytest.raises(TypeError, match="positional argument"):
        BenchmarkAccount(1, positions, set(), None, 5)


def test_register_event_puts_four_listeners_first(env, make):
    from vlquant.events import EVENT
    earlier = lambda event: None
    for kind in (EVENT.SETTLEMENT, EVENT.PRE_BEFORE_TRADING, EVENT.PRE_BAR, EVENT.TICK):
        env.event_bus.add_listener(kind, earlier)
    account = make(100)
    assert env.event_bus.listeners(EVENT.SETTLEMENT) == [account._on_settlement, earlier]
    assert env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING) == [account._before_trading, earlier]
    assert env.event_bus.listeners(EVENT.PRE_BAR) == [account._on_bar, earlier]
    assert env.event_bus.listeners(EVENT.TICK) == [account._on_tick, earlier]


def test_buys_at_the_first_usable_bar_then_holds(env, make):
    from vlquant.events import EVENT
    account = make(100)
    publish(env, EVENT.PRE_BEFORE_TRADING)
    bar(env, float("nan"))       # unusable: keeps waiting, no position
    bar(env, 0)
    assert len(account._positions) == 0 and account._total_cash == 100
    bar(env, 3)                  # 33 units, 1 left over, no lot rounding
    position = account._positions["000300.SH"]
    assert (position._quantity, position._avg_price, account._total_cash) == (33, 3, 1)
    assert type(position._quantity) is int
    bar(env, 1.5)                # holding: nothing changes
    tick(env, "000300.SH", 0.5)
    publish(env, EVENT.SETTLEMENT)
    assert (position._quantity, position._avg_price, account._total_cash) == (33, 3, 1)
    assert list(account._positions) == ["000300.SH"]


def test_buys_on_a_tick_of_the_benchmark_only(env, make):
    account = make(1000.0)
    tick(env, "000001.SZ", 10.0)           # another instrument
    tick(env, "000300.SH", float("nan"))   # unusable price
    tick(env, "000300.SH", -1.0)
    assert len(account._positions) == 0
    tick(env, "000300.SH", 3.7)
    position = account._positions["000300.SH"]
    assert position._quantity == 270 and position._avg_price == 3.7
    assert account._total_cash == pytest.approx(1000.0 - 270 * 3.7)
    bar(env, 1.0)
    assert position._quantity == 270


def test_cash_below_the_price_makes_an_empty_position(env, make):
    account = make(2)
    bar(env, 3)
    position = account._positions["000300.SH"]
    assert (position._quantity, position._avg_price, account._total_cash) == (0, 3, 2)
    bar(env, 1)
    tick(env, "000300.SH", 1)
    assert position._quantity == 0 and account._total_cash == 2


def test_an_account_that_holds_anything_buys_nothing(env, make):
    account = make(100, held=["000001.SZ"])
    bar(env, 3)
    tick(env, "000300.SH", 3)
    assert list(account._positions) == ["000001.SZ"] and account._total_cash == 100


def test_handlers_return_none_and_errors_pass(env, make):
    account = make(100)
    assert account._on_bar(NS(bar_dict=Bars({"000300.SH": float("nan")}))) is None
    with pytest.raises(KeyError):
        account._on_bar(NS(bar_dict=Bars({})))
    with pytest.raises(AttributeError):
        account._on_tick(NS())
