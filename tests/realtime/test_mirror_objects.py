"""The account mirror over plain account objects: construction, the order
fan-out, reads through one proxy level, and copying into an engine portfolio."""
import datetime

import pytest

from korvane.mod.realtime.livemirror import OrderPolicy, TradeProxy, _async_account, _async_position, \
    _clean_positions

FIELDS = ("_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost")


class Record(object):
    """A live record: its fields are attributes; a missing one raises AttributeError."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


def cash(available, frozen):
    return Record(available_cash=available, frozen_cash=frozen)


def holding(symbol, amount, cost_basis, frozen_amount):
    return Record(symbol=symbol, amount=amount, cost_basis=cost_basis, frozen_amount=frozen_amount)


class Live(object):
    """A live account: records handed out at each read, reads and orders counted."""

    def __init__(self, portfolio=None, positions=None, order_result=None):
        self._portfolio = portfolio
        self._positions = positions if positions is not None else {}
        self.order_result = order_result
        self.reads = []
        self.orders = []

    @property
    def portfolio(self):
        self.reads.append("portfolio")
        return self._portfolio

    @property
    def positions(self):
        self.reads.append("positions")
        return self._positions

    def order(self, *args, **kwargs):
        self.orders.append((args, dict(kwargs)))
        kwargs.pop("dry_run", None)
        return self.order_result


class NoOrders(object):
    """A stock or credit account: it reads, it does not order."""
    portfolio = "live portfolio"
    positions = {}


@pytest.fixture
def engine():
    """A real engine portfolio over a stand-in stock account holding B and C."""
    from korvane.mod.stock.account_model.stock_account import StockAccount, StockPosition
    from korvane.mod.stock.portfolio import Portfolio
    from vlquant.model.base_position import Positions
    account = StockAccount(5000, Positions(StockPosition))
    account._frozen_cash = 7
    for symbol, quantity in (("B", 100), ("C", 300)):
        position = account._positions.get_or_create(symbol)
        position._quantity, position._avg_price, position._frozen = quantity, 9.5, 20
        position._non_closable, position._transaction_cost = 50, 3.2
    return Portfolio(datetime.date(2020, 1, 2), 1.0, 5000, {"STOCK": account}, False)


def snapshot(portfolio):
    account = portfolio.stock_account
    return (account._frozen_cash, account._total_cash,
            {k: tuple(getattr(p, f) for f in FIELDS) for k, p in account._positions.items()})


# ---- OrderPolicy

@pytest.mark.parametrize("symbol, amount, price", [
    ("rb2010", -2, None), ("IF2009", 3, 3950.2), (None, 0, 0), ("x", 1.5, "text kept as given")])
def test_order_policy_answers_what_it_was_given(symbol, amount, price):
    policy = OrderPolicy(symbol, amount, price)
    assert list(vars(policy).items()) == [("symbol", symbol), ("amount", amount), ("price", price)]
    assert policy.get_vary_amount() is amount
    assert policy.get_vary_price() is price
    assert bool(policy) is True


def test_order_policy_arguments():
    assert vars(OrderPolicy(price=1, amount=2, symbol="s")) == {"symbol": "s", "amount": 2, "price": 1}
    for bad in ((), ("s", 1), ("s", 1, 2, 3)):
        with pytest.raises(TypeError):
            OrderPolicy(*bad)


# ---- construction

def test_constructor_single_account_list_and_tuple():
    one = Live()
    proxy = TradeProxy(one)
    assert list(vars(proxy).items()) == [("trade_api", one), ("trade_apis", None), ("signal_mode", True)]
    accounts = [Live(), Live()]
    fan = TradeProxy(accounts, signal_mode=0)
    assert fan.trade_api is accounts[0] and fan.trade_apis is accounts and fan.signal_mode == 0
    pair = (Live(), Live())
    assert TradeProxy(pair).trade_api is pair and TradeProxy(pair).trade_apis is None

    class Accounts(list):
        pass

    sub = Accounts([one])
    assert TradeProxy(sub).trade_apis is sub and TradeProxy(sub).trade_api is one
    with pytest.raises(IndexError):
        TradeProxy([])


# ---- order

def test_order_with_one_account_returns_its_answer_unchanged():
    result = {"order_no": "7"}
    one = Live(order_result=result)
    assert TradeProxy(one).order("rb2010", 2, price=3000) is result
    assert one.orders == [(("rb2010", 2), {"price": 3000})]
    assert TradeProxy([one]).order("rb2010", 1) == [result]


def test_order_fans_out_with_keywords_of_its_own():
    first, second = Live(order_result="n1"), Live(order_result="n2")
    accounts = [first, second]
    proxy = TradeProxy(accounts)
    assert proxy.order("IF2009", -1, 3950, dry_run=True) == ["n1", "n2"]
    # The first account taking `dry_run` out of its keywords leaves the second's whole.
    assert second.orders == [(("IF2009", -1, 3950), {"dry_run": True})]
    third = Live(order_result="n3")
    accounts.append(third)
    accounts.remove(first)
    assert proxy.order("IF2009", 1) == ["n2", "n3"]
    assert len(first.orders) == 1


def test_order_fan_out_stops_at_the_first_failure():
    class Refusing(Live):
        def order(self, *args, **kwargs):
            raise RuntimeError("refused")

    before, after = Live(order_result=1), Live(order_result=2)
    with pytest.raises(RuntimeError, match="refused"):
        TradeProxy([before, Refusing(), after]).order("x", 1)
    assert len(before.orders) == 1 and after.orders == []


@pytest.mark.parametrize("accounts", [NoOrders(), (Live(), Live()), [Live(), NoOrders()]])
def test_order_on_an_account_without_order_is_an_attribute_error(accounts):
    with pytest.raises(AttributeError):
        TradeProxy(accounts).order("x", 1)


def test_order_through_a_proxy_of_a_proxy():
    a, b = Live(order_result="a"), Live(order_result="b")
    assert TradeProxy(TradeProxy([a, b])).order("x", 1) == ["a", "b"]
    assert TradeProxy([TradeProxy(a), b]).order("x", 1) == ["a", "b"]


# ---- portfolio and positions

def test_reads_come_from_the_first_account_each_time_afresh():
    first = Live(portfolio="p1", positions={"A": 1})
    second = Live(portfolio="p2")
    proxy = TradeProxy([first, second])
    assert proxy.portfolio == "p1" and proxy.positions == {"A": 1} and proxy.portfolio == "p1"
    assert first.reads == ["portfolio", "positions", "portfolio"] and second.reads == []


def test_reads_go_one_level_through_a_wrapped_proxy():
    inner = Live(portfolio="inner p", positions={"I": 1})
    assert TradeProxy(TradeProxy(inner)).portfolio == "inner p"
    assert TradeProxy([TradeProxy([inner])]).positions == {"I": 1}

    class HasTradeApi(object):
        trade_api = Live(portfolio="behind")
        portfolio = "own"

    assert TradeProxy(HasTradeApi()).portfolio == "behind"


def test_only_a_missing_trade_api_falls_back_to_the_account_itself():
    class Broken(object):
        portfolio = "own"

        @property
        def trade_api(self):
            raise ValueError("link lost")

    with pytest.raises(ValueError, match="link lost"):
        TradeProxy(Broken()).portfolio

    class Failing(object):
        @property
        def positions(self):
            raise AttributeError("positions failed")

    with pytest.raises(AttributeError, match="positions failed"):
        TradeProxy(Failing()).positions


# ---- copying into the engine portfolio

def test_sync_replaces_engine_holdings_with_the_live_ones(engine):
    live = Live(cash(1000.5, 200), {"A": holding("A", 400, 12.25, 100), "B": holding("B", 150, 8.0, 0)})
    assert TradeProxy(live).sync_to_portfolio(engine) is engine
    account = engine.stock_account
    assert (account._frozen_cash, account._total_cash) == (200, 1200.5)
    assert list(account._positions) == ["B", "A"]
    assert {k: tuple(getattr(p, f) for f in FIELDS) for k, p in account._positions.items()} == {
        "A": (400, 12.25, 0, 100, 0), "B": (150, 8.0, 0, 0, 0)}
    assert type(account._positions["A"]._non_closable) is int
    assert type(account._positions["A"]._transaction_cost) is int
    # The account's figures follow from the copied fields.
    assert account.cash == 1000.5 and account.market_value == 400 * 12.25 + 150 * 8.0


def test_sync_reads_the_portfolio_then_the_positions_once(engine):
    live = Live(cash(1, 2), {"A": holding("A", 1, 1, 0)})
    TradeProxy(live).sync_to_portfolio(engine)
    assert live.reads == ["portfolio", "positions"]


def test_sync_without_live_positions_empties_the_engine_account(engine):
    TradeProxy(Live(cash(0, 0), {})).sync_to_portfolio(engine)
    assert dict(engine.stock_account._positions) == {}
    assert (engine.stock_account._frozen_cash, engine.stock_account._total_cash) == (0, 0)


def test_sync_places_records_under_their_own_symbol(engine):
    TradeProxy(Live(cash(0, 0), {"key": holding("B", 5, 1.5, 1)})).sync_to_portfolio(engine)
    # "key" is not held, so B and C go; the record then brings B back under its symbol.
    assert list(engine.stock_account._positions) == ["B"]
    assert engine.stock_account._positions["B"]._quantity == 5


@pytest.mark.parametrize("live", [
    Live(Record(available_cash=10), {}),
    Live(Record(frozen_cash=10), {}),
    Live(cash("10", 5), {}),
    Live(cash(1, 2), {"A": holding("A", 1, 1, 0), "B": Record(symbol="B", amount=3, cost_basis=2.0)}),
    Live(cash(1, 2), {"A": Record(amount=1, cost_basis=1, frozen_amount=0)}),
    Live(cash(1, 2), {"A": None}),
    Live(cash(1, 2), ["not", "a", "mapping"]),
], ids=["no frozen cash", "no available cash", "cash that does not add", "futures-like record",
        "no symbol", "no record", "not a mapping"])
def test_a_malformed_live_answer_writes_nothing(engine, live):
    before = snapshot(engine)
    with pytest.raises((AttributeError, TypeError)):
        TradeProxy(live).sync_to_portfolio(engine)
    assert snapshot(engine) == before


class Unsearchable(dict):
    """A live positions mapping whose membership test fails."""

    def __contains__(self, key):
        raise TypeError("cannot search")


def test_a_failed_membership_test_writes_nothing(engine):
    before = snapshot(engine)
    with pytest.raises(TypeError, match="cannot search"):
        TradeProxy(Live(cash(1, 2), Unsearchable(A=holding("A", 1, 1, 0)))).sync_to_portfolio(engine)
    assert snapshot(engine) == before


def test_an_account_without_positions_container_writes_nothing():
    account = Record(_frozen_cash=3, _total_cash=4)
    with pytest.raises(AttributeError):
        TradeProxy(Live(cash(1, 2), {})).sync_to_portfolio(Record(stock_account=account))
    assert vars(account) == {"_frozen_cash": 3, "_total_cash": 4}


def test_sync_without_a_stock_account_fails_after_the_live_reads(engine):
    from korvane.mod.stock.portfolio import Portfolio
    live = Live(cash(1, 2), {})
    with pytest.raises(AttributeError):
        TradeProxy(live).sync_to_portfolio(Portfolio(datetime.date(2020, 1, 2), 1.0, 1, {}, False))
    assert live.reads == ["portfolio", "positions"]


def test_engine_failures_reach_the_caller(engine):
    class Container(dict):
        def get_or_create(self, key):
            raise KeyError("no model for " + key)

    engine.stock_account._positions = Container(B=1)
    with pytest.raises(KeyError, match="no model for A"):
        TradeProxy(Live(cash(1, 2), {"A": holding("A", 1, 1, 0)})).sync_to_portfolio(engine)


# ---- the three copy steps on their own

def test_async_account_and_position():
    target = Record()
    assert _async_account(target, cash(1000.5, 200)) is None
    assert vars(target) == {"_frozen_cash": 200, "_total_cash": 1200.5}
    position = Record()
    assert _async_position(real_position=holding("A", 3, 2.5, 1), position=position) is None
    assert list(vars(position).items()) == [("_quantity", 3), ("_avg_price", 2.5), ("_non_closable", 0),
                                            ("_frozen", 1), ("_transaction_cost", 0)]
    untouched = Record()
    with pytest.raises(AttributeError):
        _async_position(untouched, Record(amount=3, cost_basis=1))
    assert vars(untouched) == {}


@pytest.mark.parametrize("held, live, left", [
    ({"B": 1, "C": 2}, {"A": 0, "B": 0}, {"B": 1}),
    ({"B": 1}, {}, {}),
    ({}, {"A": 0}, {}),
    ({"A": 1, "B": 2, "C": 3}, ["A", "C"], {"A": 1, "C": 3}),
])
def test_clean_positions_removes_what_the_live_side_lacks(held, live, left):
    positions = dict(held)
    assert _clean_positions(positions, live) is None
    assert positions == left


def test_clean_positions_doc():
    lines = [line.strip() for line in _clean_positions.__doc__.strip().splitlines()]
    assert lines == ["清空无效的持仓", ":param positions:", ":param real_positions:", ":return:"]
