import datetime
import math

import pytest

from korvane.mod.stock import portfolio as module
from korvane.mod.stock.portfolio import MixedPositions, Portfolio

START = datetime.date(2020, 1, 1)


def make(accounts, units=1000, static=1.0, start=START, register=False):
    return Portfolio(start, static, units, accounts, register)


def test_module_defines_the_two_classes():
    classes = [k for k, v in vars(module).items() if isinstance(v, type) and v.__module__ == module.__name__]
    assert classes == ["Portfolio", "MixedPositions"]
    assert issubclass(MixedPositions, dict)
    assert Portfolio.__qualname__ == "Portfolio" and Portfolio.__mro__ == (Portfolio, object)


def test_constructor_sets_the_attributes_in_order(env, account):
    accounts = {"STOCK": account(cash=5)}
    pf = make(accounts, units=10, static=0.9)
    assert list(vars(pf).items()) == [("_start_date", START), ("_static_unit_net_value", 0.9), ("_units", 10),
                                      ("_accounts", accounts), ("_mixed_positions", None)]
    assert pf.accounts is accounts


# One, two and three accounts: (cash, frozen, market value, cost, total, dividends) of each.
FIGURES = {
    "one": [(600.0, 0, 500.0, 3.5, 1100.0, None)],
    "two": [(600.0, 50.0, 500.0, 3.5, 1150.0, 7), (200, 25, 0, 1, 225, None)],
    "three": [(600.0, 50.0, 500.0, 3.5, 1150.0, 7), (200, 25, 0, 1, 225, None), (10.5, 0, 99.5, 0.25, 110, 2.5)],
}


@pytest.mark.parametrize("case", sorted(FIGURES))
def test_figures_over_accounts(env, account, case):
    keys = ["STOCK", "FUTURE", "OPTION"]
    rows = FIGURES[case]
    accounts = {k: account(cash=c, frozen_cash=f, market_value=mv, transaction_cost=tc, total_value=tv,
                           dividend_receivable=dr) for k, (c, f, mv, tc, tv, dr) in zip(keys, rows)}
    units, static = 1000, 1.1
    pf = make(accounts, units=units, static=static)
    total = sum(r[4] for r in rows)
    unv = total / units
    assert pf.cash == pf.available_cash == sum(r[0] for r in rows)
    assert pf.frozen_cash == sum(r[1] for r in rows)
    assert pf.market_value == sum(r[2] for r in rows)
    assert pf.transaction_cost == sum(r[3] for r in rows)
    assert pf.dividend_receivable == sum(r[5] or 0 for r in rows)
    assert pf.total_value == pf.portfolio_value == total
    assert pf.unit_net_value == unv
    assert pf.total_returns == pf.returns == unv - 1
    assert pf.pnl == (unv - 1) * units
    assert pf.daily_pnl == total - static * units
    assert pf.daily_returns == unv / static - 1
    days = (env.trading_dt.date() - START).days
    assert days == 9
    assert pf.annualized_returns == unv ** (365 / float(days + 1)) - 1
    assert pf.starting_value == pf.starting_cash == pf.units == units
    assert pf.stock_account is accounts["STOCK"]
    assert pf.future_account is accounts.get("FUTURE")
    assert pf.option_account is accounts.get("OPTION")
    assert pf.datetime is env.calendar_dt
    assert pf.start_date is START and pf.static_unit_net_value == static


def test_sums_follow_python_addition_from_integer_zero(env, account):
    # Integer accounts sum to an int; 0.1 + 0.2 in account order, not a rounded total.
    assert make({"STOCK": account(cash=1), "FUTURE": account(cash=2)}).cash == 3
    assert type(make({"STOCK": account(cash=1), "FUTURE": account(cash=2)}).cash) is int
    assert make({"STOCK": account(cash=0.1), "FUTURE": account(cash=0.2)}).cash == 0.1 + 0.2


def test_empty_accounts(env):
    pf = make({}, units=50)
    for name in ("cash", "frozen_cash", "market_value", "transaction_cost", "dividend_receivable", "total_value"):
        value = getattr(pf, name)
        assert value == 0 and type(value) is int, name
    assert pf.unit_net_value == 0.0 and type(pf.unit_net_value) is float
    assert pf.total_returns == -1.0 and pf.pnl == -50
    assert pf.stock_account is None and pf.future_account is None and pf.option_account is None
    assert len(pf.positions) == 0 and pf.positions.keys() == []


def test_dividend_receivable_catches_only_attribute_errors(env, account):
    class Broken(object):
        @property
        def dividend_receivable(self):
            raise ZeroDivisionError("host")

    class Missing(object):
        @property
        def dividend_receivable(self):
            raise KeyError("x")

    class SubAttr(object):
        @property
        def dividend_receivable(self):
            raise type("MyAttrError", (AttributeError,), {})("gone")

    assert make({"STOCK": account(dividend_receivable=4), "FUTURE": SubAttr()}).dividend_receivable == 4
    with pytest.raises(ZeroDivisionError):
        make({"STOCK": Broken()}).dividend_receivable
    with pytest.raises(KeyError):
        make({"STOCK": Missing()}).dividend_receivable


@pytest.mark.parametrize("static, expected", [(0, 0), (0.0, 0), (-0.0, 0)])
def test_daily_returns_with_zero_day_start_is_the_integer_zero(env, account, static, expected):
    pf = make({"STOCK": account(cash=10)}, units=0, static=static)  # units 0: unit_net_value would raise
    value = pf.daily_returns
    assert value == expected and type(value) is int


def test_daily_returns_with_nan_day_start(env, account):
    assert math.isnan(make({"STOCK": account(cash=10)}, static=float("nan")).daily_returns)


def test_zero_units_raise_where_the_unit_value_is_needed(env, account):
    pf = make({"STOCK": account(cash=10)}, units=0)
    for name in ("unit_net_value", "total_returns", "returns", "pnl", "annualized_returns", "daily_returns"):
        with pytest.raises(ZeroDivisionError):
            getattr(pf, name)
    with pytest.raises(ZeroDivisionError):
        repr(pf)
    with pytest.raises(ZeroDivisionError):
        pf._pre_before_trading(None)
    assert pf.daily_pnl == 10 and pf.cash == 10


@pytest.mark.parametrize("trading_day, start, total, expected", [
    (datetime.date(2020, 1, 1), datetime.date(2020, 1, 1), 1100, 1.1 ** 365.0 - 1),   # the start day
    (datetime.date(2021, 1, 1), datetime.date(2020, 1, 1), 1100, 1.1 ** (365 / 367.0) - 1),
    (datetime.date(2020, 6, 1), datetime.date(2020, 1, 1), 1000, 0.0),                # unit value 1
])
def test_annualized_returns(env, account, trading_day, start, total, expected):
    env.trading_dt = datetime.datetime.combine(trading_day, datetime.time(15))
    pf = make({"STOCK": account(total_value=total)}, start=start)
    assert pf.annualized_returns == pytest.approx(expected, rel=1e-12)


def test_annualized_returns_uses_the_host_year_length(env, account, monkeypatch):
    import vlquant.const
    monkeypatch.setattr(vlquant.const.DAYS_CNT, "DAYS_A_YEAR", 252)
    pf = make({"STOCK": account(total_value=1100)})
    assert pf.annualized_returns == 1.1 ** (252 / 10.0) - 1


def test_annualized_returns_a_day_before_the_start_divides_by_zero(env, account):
    env.trading_dt = datetime.datetime(2019, 12, 31, 10)
    with pytest.raises(ZeroDivisionError):
        make({"STOCK": account(total_value=1100)}).annualized_returns


def test_figures_follow_the_accounts_at_each_read(env, account):
    accounts = {"STOCK": account(cash=1, total_value=1000)}
    pf = make(accounts)
    assert pf.cash == 1 and pf.stock_account is accounts["STOCK"]
    accounts["STOCK"].cash = 7
    accounts["FUTURE"] = account(cash=2, total_value=500)
    assert pf.cash == 9 and pf.total_value == 1500 and pf.future_account is accounts["FUTURE"]
    del accounts["STOCK"]
    assert pf.stock_account is None and pf.cash == 2


@pytest.mark.parametrize("order_book_id, key", [("000001.SZ", "STOCK"), ("510050.SH", "STOCK"),
                                                ("RB2010", "FUTURE"), ("10002000.SH", "OPTION")])
def test_order_goes_to_the_account_of_the_instrument(env, account, order_book_id, key):
    accounts = {k: account() for k in ("STOCK", "FUTURE", "OPTION")}
    accounts[key].order_result = "order-id"
    pf = make(accounts)
    assert pf.order(order_book_id, 100, "style") == "order-id"
    assert accounts[key].orders == [(order_book_id, 100, "style", False)]
    assert pf.order(order_book_id, -5, "limit", target=True) == "order-id"
    assert accounts[key].orders[-1] == (order_book_id, -5, "limit", True)
    assert all(not a.orders for k, a in accounts.items() if k != key)


def test_order_without_the_account_raises_key_error(env, account):
    pf = make({"STOCK": account()})
    with pytest.raises(KeyError) as info:
        pf.order("RB2010", 1, None)
    assert info.value.args == ("FUTURE",)
    assert pf.order("000001.SZ", 1, None) is None


def test_listener_only_with_register_event(env, account):
    from vlquant.events import EVENT, Event
    accounts = {"STOCK": account(total_value=1200)}
    quiet = make(accounts, static=1.0, register=False)
    assert env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING) == []
    listening = Portfolio(START, 1.0, 1000, accounts)  # register_event defaults to True
    assert env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING) == [listening._pre_before_trading]
    env.event_bus.publish_event(Event(EVENT.PRE_BEFORE_TRADING))
    assert listening.static_unit_net_value == 1.2 and quiet.static_unit_net_value == 1.0
    assert listening.daily_pnl == 0.0 and listening.daily_returns == 0.0
    accounts["STOCK"].total_value = 1320
    assert listening.daily_returns == pytest.approx(0.1) and listening.daily_pnl == pytest.approx(120)
    assert quiet.daily_returns == pytest.approx(0.32)
    # each call registers once more, ahead of the others
    listening.register_event()
    assert env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING) == [listening._pre_before_trading] * 2
    assert Portfolio(START, 1.0, 1, {}, 0).static_unit_net_value == 1.0
    assert len(env.event_bus.listeners(EVENT.PRE_BEFORE_TRADING)) == 2


def test_register_event_needs_a_run_context(account):
    from vlquant.environment import Environment
    Environment.del_instance()
    with pytest.raises(AttributeError):
        Portfolio(START, 1.0, 1, {})


def test_copy_shares_the_target_objects(env, account):
    target = make({"STOCK": account(cash=3)}, units=7, static=0.5, start=datetime.date(2019, 5, 5))
    view = target.positions
    pf = make({"FUTURE": account(cash=1)})
    assert pf.copy(target) is None
    assert pf.accounts is target.accounts and pf.positions is view
    assert (pf.units, pf.static_unit_net_value, pf.start_date) == (7, 0.5, datetime.date(2019, 5, 5))


def test_copy_stops_at_a_missing_attribute(env, account):
    class Partial(object):
        _start_date = datetime.date(2018, 1, 1)
        _static_unit_net_value = 2.0

    pf = make({"STOCK": account()}, units=9)
    with pytest.raises(AttributeError):
        pf.copy(Partial())
    assert pf.start_date == datetime.date(2018, 1, 1) and pf.static_unit_net_value == 2.0 and pf.units == 9


def test_positions_view_is_made_once(env, account):
    accounts = {"STOCK": account(positions={"000001.SZ": "p1"})}
    pf = make(accounts)
    view = pf.positions
    assert isinstance(view, MixedPositions) and pf.positions is view and pf._mixed_positions is view
    accounts["FUTURE"] = account(positions={"RB2010": "p2"})
    assert view.keys() == ["000001.SZ", "RB2010"]


def test_text_form(env, account):
    pf = make({"STOCK": account(cash=600.0, frozen_cash=50.0, market_value=500.0, total_value=1150.0,
                                positions={"000001.SZ": 1})}, units=1000)
    assert pf._mixed_positions is None
    expected = {"available_cash": 600.0, "frozen_cash": 50.0, "returns": pf.total_returns, "market_value": 500.0,
                "portfolio_value": 1150.0, "starting_value": 1000, "pnl": pf.pnl, "start_date": START,
                "positions": pf.positions, "datetime": env.calendar_dt}
    assert repr(pf) == "Portfolio({})".format(expected)
    assert repr(pf).startswith("Portfolio({'available_cash': 600.0, 'frozen_cash': 50.0, ")
    assert "'positions': ['000001.SZ'], " in repr(pf)


@pytest.mark.parametrize("name, doc", [("cash", "[float] 可用资金"), ("market_value", "[float] 市值"),
                                       ("total_value", "[float]总权益"), ("units", "[float] 份额"),
                                       ("unit_net_value", "[float] 实时净值"), ("positions", "[dict] 持仓"),
                                       ("annualized_returns", "[float] 累计年化收益率"),
                                       ("stock_account", "[StockAccount] 股票账户"), ("frozen_cash", None),
                                       ("pnl", None)])
def test_property_docs(name, doc):
    prop = vars(Portfolio)[name]
    assert isinstance(prop, property) and prop.fset is None
    if doc is None:
        assert prop.__doc__ is None
    else:
        assert prop.__doc__.strip() == doc and prop.__doc__.startswith("\n")


def test_properties_are_read_only(env, account):
    pf = make({"STOCK": account()})
    with pytest.raises(AttributeError):
        pf.cash = 1


@pytest.mark.parametrize("call", [
    lambda: Portfolio(START, 1.0, 1),
    lambda: Portfolio(START, 1.0, 1, {}, False, 1),
    lambda: make({}).order("000001.SZ", 1),
    lambda: make({}).copy(),
    lambda: make({}).set_state(b"", 1),
    lambda: make({})._pre_before_trading(),
    lambda: make({}).get_state(1),
])
def test_wrong_argument_counts(env, call):
    with pytest.raises(TypeError):
        call()
