"""The toolkit's cached attribute reads and method calls (kv::Attr, kv::Method), seen through the
commission deciders, which read the trade, the run context, the data proxy, their styles and their
own attributes through them. Each case warms the caches with one trade, changes a class or an
instance the way Python code may, and checks that the next trade sees the change as a Python
class would."""
from types import SimpleNamespace as NS

import pytest

from korvane.mod.stock.decider.commission import OptionCommission, StockCommission
from korvane.mod.stock.model import PerShare, PerTrade
from korvane.mod.stock.utils.const import POSITION_EFFECT as PE
from vlquant.const import SIDE
from vlquant.environment import Environment


class Trade(object):
    def __init__(self, price=10.0, quantity=1000):
        self.order_book_id = "000001.SZ"
        self.side = SIDE.BUY
        self.position_effect = PE.OPEN
        self.last_price = price
        self.last_quantity = quantity


class Proxy(object):
    def __init__(self, records):
        self.records = records

    def instruments(self, order_book_id):
        return self.records[order_book_id]


@pytest.fixture
def stock_env(env):
    env.data_proxy = Proxy({"000001.SZ": NS(type="CS")})
    return env


def warm(decider, make_trade=Trade, rounds=3):
    for _ in range(rounds):
        decider.get_commission(make_trade())


def set_class_attr(cls, name, value):
    """Sets a class attribute; returns what restores the class."""
    missing = object()
    old = cls.__dict__.get(name, missing)
    setattr(cls, name, value)
    return lambda: delattr(cls, name) if old is missing else setattr(cls, name, old)


# (name, change: (decider, trade class) -> undo or None, expected commission of Trade(10.0, 1000) at rate 0.00025)
CHANGES = [
    ("instance write seen at the next read", lambda d, T: setattr(d, "rate", 0.001), 10.0),
    ("trade class gains a property shadowing the instance value",
     lambda d, T: set_class_attr(T, "last_price", property(lambda self: 40.0)), 10.0),
    ("trade class gains a plain attribute (the instance value still wins)",
     lambda d, T: set_class_attr(T, "last_price", 1e9), 2.5),
    ("trade class gains __getattribute__",
     lambda d, T: set_class_attr(T, "__getattribute__",
                                 lambda self, n: 80.0 if n == "last_price" else object.__getattribute__(self, n)),
     20.0),
    ("data proxy instance attribute shadows its method",
     lambda d, T: setattr(Environment.get_instance().data_proxy, "instruments",
                          lambda oid: NS(type="PublicFund")), 10000 * 0.015 / 1.015),
    ("data proxy class method redefined",
     lambda d, T: set_class_attr(Proxy, "instruments", lambda self, oid: NS(type="PublicFund")),
     10000 * 0.015 / 1.015),
    ("decider instance attribute shadows get_symbol_cal_style",
     lambda d, T: setattr(d, "get_symbol_cal_style", lambda symbol="default": PerTrade(cost=7)), 7.0),
    ("stored style replaced", lambda d, T: d.cal_styles.__setitem__("default", PerTrade(cost=3)), 3.0),
    ("styles mapping replaced by one with its own lookup",
     lambda d, T: setattr(d, "cal_styles", type("Styles", (dict,), {"__getitem__": lambda s, k: PerTrade(cost=4)})()),
     4.0),
    ("decider's class changed to a subclass redefining rate as a property",
     lambda d, T: setattr(d, "__class__", type("Sub", (StockCommission,), {"rate": property(lambda s: 0.002)})),
     20.0),
    ("run context class method redefined on the class",
     lambda d, T: set_class_attr(Environment, "get_instance",
                                 classmethod(lambda cls: NS(data_proxy=Proxy({"000001.SZ": NS(type="PublicFund")})))),
     10000 * 0.015 / 1.015),
]


@pytest.mark.parametrize("name, change, expected", CHANGES, ids=[c[0] for c in CHANGES])
def test_a_change_is_seen_at_the_next_call(stock_env, funds_rates, name, change, expected):
    T = type("T", (Trade,), {})
    decider = StockCommission(1, 0)
    t = T()
    warm(decider, lambda: t)
    assert decider.get_commission(t) == pytest.approx(2.5)
    undo = change(decider, T)
    try:
        assert decider.get_commission(t) == pytest.approx(expected)
        assert decider.get_commission(t) == pytest.approx(expected)
    finally:
        if callable(undo):
            undo()
    if callable(undo):
        assert decider.get_commission(t) == pytest.approx(2.5)  # and the undo is seen too


@pytest.fixture
def funds_rates(stock_env):
    rates = {("000001.SZ", True): 0.015, ("000001.SZ", False): 0.005}
    Proxy.public_fund_commission = lambda self, oid, is_buy: rates[(oid, is_buy)]
    yield
    del Proxy.public_fund_commission


def test_subclass_redefinitions_are_the_ones_used(stock_env):
    class Styled(StockCommission):
        def get_symbol_cal_style(self, symbol="default"):
            return PerShare(cost=0.001)

        def get_rate(self):
            return 0.003

    plain, styled = StockCommission(1, 0), Styled(1, 0)
    for _ in range(3):  # both classes through the same sites, in turns
        assert plain.get_commission(Trade()) == pytest.approx(2.5)
        assert styled.get_commission(Trade()) == pytest.approx(30.0)
        assert styled.rate == 0.003


class Lazy(Trade):
    """A trade whose quantity comes from __getattr__ until it is stored."""

    def __getattr__(self, name):
        if name == "last_quantity":
            return 400
        raise AttributeError(name)


def test_getattr_classes_answer_misses_and_hits(stock_env):
    decider = OptionCommission()
    lazy = Lazy()
    del lazy.last_quantity
    for _ in range(3):
        assert decider.get_commission(lazy) == 2000
    lazy.last_quantity = 3
    assert decider.get_commission(lazy) == 15
    del lazy.last_quantity
    assert decider.get_commission(lazy) == 2000
    with pytest.raises(AttributeError):
        decider.get_commission(NS(side=SIDE.BUY))


def test_missing_attributes_raise_the_interpreters_error(stock_env):
    decider = OptionCommission()
    warm(decider)
    with pytest.raises(AttributeError, match="last_quantity"):
        decider.get_commission(NS(side=SIDE.BUY))
    del decider.cost
    with pytest.raises(AttributeError, match="cost"):
        decider.get_commission(Trade())
    OptionCommission.cost = 2  # a class attribute answers once the instance has none
    try:
        assert decider.get_commission(Trade()) == 2000
    finally:
        del OptionCommission.cost


def test_instance_attributes_keep_their_order(stock_env):
    decider = StockCommission(1)
    decider.set_symbol_cal_style(PerShare(cost=0.0003, min_trade_cost=1))
    warm(decider)
    assert list(vars(decider)) == ["cal_styles", "rate", "multiplier", "commission_map", "min_commission"]
    assert (decider.rate, decider.min_commission) == (0.0003, 1)


def test_a_replaced_module_global_is_seen_at_the_next_call(stock_env, monkeypatch):
    from korvane.mod.stock.decider import commission as module
    decider = StockCommission(1, 0)
    warm(decider)
    other = NS(data_proxy=Proxy({"000001.SZ": NS(type="PublicFund")}))
    monkeypatch.setattr(module, "Environment", NS(get_instance=lambda: other))
    other.data_proxy.public_fund_commission = lambda oid, is_buy: 0.01
    assert decider.get_commission(Trade()) == pytest.approx(10000 * 0.01 / 1.01)
    monkeypatch.undo()
    assert decider.get_commission(Trade()) == pytest.approx(2.5)


def test_writes_go_through_a_redefined_setter(stock_env):
    written = []

    class Watched(StockCommission):
        @property
        def rate(self):
            return self.__dict__.get("_rate", 0.00025)

        @rate.setter
        def rate(self, value):
            written.append(value)
            self.__dict__["_rate"] = value

    plain, watched = StockCommission(1, 0), Watched(1, 0)
    for decider in (plain, watched):
        decider.set_symbol_cal_style(PerShare(cost=0.001))
    for _ in range(3):
        assert plain.get_commission(Trade()) == pytest.approx(10.0)
        assert watched.get_commission(Trade()) == pytest.approx(10.0)
    assert written == [0.00025, 0.001, 0.001, 0.001] and "rate" not in vars(watched)
