"""Fuzz of the toolkit's cached attribute reads and method calls (kv::Attr, kv::Method, kv::Item).

Random sequences of changes that Python code may make between two trades (instance attributes
set and deleted, class attributes, properties, __getattr__ and __getattribute__ added and
removed, __class__ swapped, stored styles replaced, the data proxy's method shadowed or
redefined) are applied alike to a korvane StockCommission and to the plain-Python decider of
bench/portfolio.py over the same trade and run context; after every change both must charge the
same commission (or raise the same error type). Not part of CI.

Run: python bench/fuzz_fastpaths.py [SECONDS]   (an AddressSanitizer build is the useful one)
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "host")]

from types import SimpleNamespace as NS  # noqa: E402

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

import portfolio as bench  # noqa: E402
from korvane.mod.stock.model import PerShare, PerTrade  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0


class Proxy(object):
    def __init__(self):
        self.records = {"A": NS(type="CS"), "F": NS(type="PublicFund")}

    def instruments(self, order_book_id):
        return self.records[order_book_id]

    def public_fund_commission(self, order_book_id, is_buy):
        return 0.015 if is_buy else 0.005


def fresh():
    env = bench.HostEnvironment(NS(base=NS(benchmark=None)))
    env.data_proxy = Proxy()
    bench.use_run_context(env, lean=False)
    Trade = type("Trade", (object,), {})
    SubTrade = type("SubTrade", (Trade,), {})
    trade = Trade()
    trade.order_book_id, trade.side = "A", bench.SIDE.BUY
    trade.last_price, trade.last_quantity = 10.0, 1000
    ours_sub = type("OursSub", (bench.StockCommission,), {})
    theirs_sub = type("TheirsSub", (bench.PyStockCommission,), {})
    return NS(env=env, Trade=Trade, SubTrade=SubTrade, trade=trade, ours=bench.StockCommission(1, 0),
              theirs=bench.PyStockCommission(1, 0), ours_sub=ours_sub, theirs_sub=theirs_sub)


def both(w, fn):
    fn(w.ours, w.ours_sub)
    fn(w.theirs, w.theirs_sub)


def set_class(cls, name, value):
    setattr(cls, name, value)


def del_class(cls, name):
    if name in cls.__dict__:
        delattr(cls, name)


def del_inst(obj, name):
    obj.__dict__.pop(name, None)


VALUES = st.sampled_from([1.0, 2.5, 7, 100, 0.0003])
TRADE_NAMES = st.sampled_from(["last_price", "last_quantity", "order_book_id"])
DECIDER_NAMES = st.sampled_from(["rate", "min_commission", "multiplier"])

CHANGES = st.one_of(
    st.tuples(st.just("trade attr"), TRADE_NAMES, VALUES),
    st.tuples(st.just("trade id"), st.sampled_from(["A", "F"])),
    st.tuples(st.just("trade del"), TRADE_NAMES),
    st.tuples(st.just("trade class value"), TRADE_NAMES, VALUES),
    st.tuples(st.just("trade class property"), TRADE_NAMES, VALUES),
    st.tuples(st.just("trade class del"), TRADE_NAMES),
    st.tuples(st.just("trade getattr"), VALUES),
    st.tuples(st.just("trade getattr del")),
    st.tuples(st.just("trade getattribute"), TRADE_NAMES, VALUES),
    st.tuples(st.just("trade getattribute del")),
    st.tuples(st.just("trade swap class")),
    st.tuples(st.just("decider attr"), DECIDER_NAMES, VALUES),
    st.tuples(st.just("decider subclass property"), DECIDER_NAMES, VALUES),
    st.tuples(st.just("decider subclass del"), DECIDER_NAMES),
    st.tuples(st.just("decider swap class")),
    st.tuples(st.just("decider shadow style"), VALUES),
    st.tuples(st.just("decider shadow del")),
    st.tuples(st.just("style"), st.sampled_from(["share", "trade", "empty"]), VALUES),
    st.tuples(st.just("proxy shadow"), st.sampled_from(["CS", "PublicFund"])),
    st.tuples(st.just("proxy shadow del")),
    st.tuples(st.just("proxy class method"), st.sampled_from(["CS", "PublicFund"])),
)


def apply(w, change):
    kind = change[0]
    if kind == "trade attr":
        w.trade.__dict__[change[1]] = change[2]
    elif kind == "trade id":
        w.trade.__dict__["order_book_id"] = change[1]
    elif kind == "trade del":
        del_inst(w.trade, change[1])
    elif kind == "trade class value":
        set_class(w.Trade, change[1], change[2])
    elif kind == "trade class property":
        set_class(w.Trade, change[1], property(lambda self, v=change[2]: v))
    elif kind == "trade class del":
        del_class(w.Trade, change[1])
    elif kind == "trade getattr":
        set_class(w.Trade, "__getattr__", lambda self, name, v=change[1]: v)
    elif kind == "trade getattr del":
        del_class(w.Trade, "__getattr__")
    elif kind == "trade getattribute":
        set_class(w.Trade, "__getattribute__", lambda self, name, n=change[1], v=change[2]:
                  v if name == n else object.__getattribute__(self, name))
    elif kind == "trade getattribute del":
        del_class(w.Trade, "__getattribute__")
    elif kind == "trade swap class":
        w.trade.__class__ = w.SubTrade if type(w.trade) is w.Trade else w.Trade
    elif kind == "decider attr":
        both(w, lambda d, sub: d.__dict__.__setitem__(change[1], change[2]))
    elif kind == "decider subclass property":
        both(w, lambda d, sub: set_class(sub, change[1], property(lambda self, v=change[2]: v,
                                                                  lambda self, value: None)))
    elif kind == "decider subclass del":
        both(w, lambda d, sub: del_class(sub, change[1]))
    elif kind == "decider swap class":
        w.ours.__class__ = w.ours_sub if type(w.ours) is bench.StockCommission else bench.StockCommission
        w.theirs.__class__ = w.theirs_sub if type(w.theirs) is bench.PyStockCommission else bench.PyStockCommission
    elif kind == "decider shadow style":
        both(w, lambda d, sub: setattr(d, "get_symbol_cal_style",
                                       lambda symbol="default", v=change[1]: PerTrade(cost=v)))
    elif kind == "decider shadow del":
        both(w, lambda d, sub: del_inst(d, "get_symbol_cal_style"))
    elif kind == "style":
        make = {"share": lambda v: PerShare(cost=v / 1000.0, min_trade_cost=v), "trade": lambda v: PerTrade(cost=v),
                "empty": lambda v: PerShare()}[change[1]]
        both(w, lambda d, sub: d.cal_styles.__setitem__("default", make(change[2])))
    elif kind == "proxy shadow":
        w.env.data_proxy.instruments = lambda oid, t=change[1]: NS(type=t)
    elif kind == "proxy shadow del":
        del_inst(w.env.data_proxy, "instruments")
    elif kind == "proxy class method":
        Proxy.instruments = lambda self, oid, t=change[1]: NS(type=t)


def outcome(decider, trade):
    try:
        return ("ok", decider.get_commission(trade))
    except Exception as e:  # the same error type on both sides
        return ("error", type(e).__name__)


RUNS = [0]
original_instruments = Proxy.instruments


@settings(max_examples=300, deadline=None, database=None, suppress_health_check=list(HealthCheck))
@given(st.lists(CHANGES, min_size=1, max_size=25))
def check(changes):
    if time.time() > STOP:
        return
    Proxy.instruments = original_instruments
    w = fresh()
    for change in changes:
        for _ in range(2):  # twice, so that the second call runs on warm caches
            a, b = outcome(w.ours, w.trade), outcome(w.theirs, w.trade)
            assert a[0] == b[0] and (a[1] == b[1] or (a[0] == "ok" and abs(a[1] - b[1]) < 1e-9)), (change, a, b)
        apply(w, change)
        RUNS[0] += 1
    Proxy.instruments = original_instruments


STOP = time.time() + SECONDS
if __name__ == "__main__":
    start = time.time()
    while time.time() < STOP:
        check()
    print("%d changes checked in %.0f s" % (RUNS[0], time.time() - start))
