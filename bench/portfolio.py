"""Benchmark of korvane.mod.stock.portfolio.MixedPositions and the commission deciders.

1. The positions view: membership (`in`, a held and an absent id), `keys`,
   `items` and subscript (`[]`) at 14, 1 500 and 15 000 positions spread over
   a stock, a futures and an option account, against a pure-Python version of
   the same view written for this benchmark.
2. The commission of 10**5 trades: stock trades (plain rate and minimum, and
   with a per-share style), option trades and futures trades (10**4), against
   pure-Python versions of the same deciders.

Both sides run in the same process over the same engine objects: the
stand-in's positions containers, instrument records and merge_dicts. Two run
contexts: "lean", whose lookups (get_instance, get_account_type, instruments)
are C-level callables, so that the times measure the view's and the deciders'
own work rather than the engine's; and "stand-in", the host stand-in's own
Environment class (get_instance a class method, get_account_type a Python
method through get_instrument) with a data proxy whose `instruments` is a
Python method. Each comparison alternates korvane and Python rounds and takes
the median of each, the garbage collector off while timing (as timeit does); "limit" is the host calls alone (and for `items` the merge
and the sort), made from a Python loop, which neither side can go below.
Run: python bench/portfolio.py [--quick]
"""
import copy
import gc
import itertools
import os
import statistics
import sys
import time
from collections import defaultdict
from types import SimpleNamespace as NS

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host"), os.path.join(HERE, "..", "tests")]

import numpy as np  # noqa: E402

from korvane.mod.stock.account_model.stock_account import StockPosition  # noqa: E402
from korvane.mod.stock.decider.commission import FutureCommission, OptionCommission, StockCommission  # noqa: E402
from korvane.mod.stock.model import PerShare, PerTrade  # noqa: E402
from korvane.mod.stock.portfolio import MixedPositions  # noqa: E402
from korvane.mod.stock.utils.const import POSITION_EFFECT  # noqa: E402
from vlquant.const import COMMISSION_TYPE, DEFAULT_ACCOUNT_TYPE, SIDE  # noqa: E402
import korvane.mod.stock.decider.commission as commission_module  # noqa: E402
import korvane.mod.stock.portfolio as portfolio_module  # noqa: E402
from vlquant.environment import Environment as HostEnvironment  # noqa: E402

Environment = None  # the run context class both sides read; set by use_run_context


def use_run_context(env, lean=True):
    """Make `env` the current run context: answered by a C-level get_instance
    (lean), or by the host stand-in's own Environment class."""
    global Environment
    if lean:
        Environment = NS(get_instance=itertools.repeat(env).__next__)
    else:
        Environment = HostEnvironment
        HostEnvironment._env = env
    portfolio_module.Environment = Environment
    commission_module.Environment = Environment


from vlquant.model.base_position import Positions  # noqa: E402
from vlquant.model.instrument import Instrument  # noqa: E402
from vlquant.utils import merge_dicts  # noqa: E402


# ------------------------------------------------------------ Python baselines

class PyMixedPositions(dict):
    def __init__(self, accounts):
        super(PyMixedPositions, self).__init__()
        self._accounts = accounts

    def __missing__(self, key):
        account_type = Environment.get_instance().get_account_type(key)
        for a_type in self._accounts:
            if a_type == account_type:
                return self._accounts[a_type].positions[key]
        return None

    def __contains__(self, item):
        return item in self.keys()

    def __len__(self):
        return sum(len(account.positions) for account in self._accounts.values())

    def __iter__(self):
        keys = []
        for account in self._accounts.values():
            keys += list(account.positions.keys())
        for key in sorted(keys):
            yield key

    def items(self):
        items = merge_dicts(*[account.positions.items() for account in self._accounts.values()])
        for key in sorted(items.keys()):
            yield key, items[key]

    def keys(self):
        keys = []
        for account in self._accounts.values():
            keys += list(account.positions.keys())
        return sorted(keys)


class PyBaseCommission(object):
    def __init__(self):
        self.cal_styles = defaultdict(PerShare)

    def set_symbol_cal_style(self, cal_style):
        self.cal_styles[cal_style.symbol] = cal_style

    def get_symbol_cal_style(self, symbol="default"):
        return self.cal_styles[symbol]


class PyStockCommission(PyBaseCommission):
    def __init__(self, multiplier, min_commission=5):
        super(PyStockCommission, self).__init__()
        self.rate = 0.00025
        self.multiplier = multiplier
        self.commission_map = defaultdict(lambda: min_commission)
        self.min_commission = min_commission

    def get_per_trade_cost(self):
        style = self.get_symbol_cal_style()
        if isinstance(style, PerTrade):
            return np.float64(style.values.get("cost", self.min_commission)) * self.multiplier
        return self.min_commission

    def get_rate(self):
        style = self.get_symbol_cal_style()
        if isinstance(style, PerShare):
            return style.values.get("cost", self.rate)
        return self.rate

    def get_min_commission(self):
        style = self.get_symbol_cal_style()
        if isinstance(style, PerShare):
            return style.values.get("min_trade_cost", self.min_commission)
        return self.min_commission

    def get_commission(self, trade):
        order_book_id = trade.order_book_id
        env = Environment.get_instance()
        style = self.get_symbol_cal_style()
        if env.data_proxy.instruments(order_book_id).type == "PublicFund":
            if trade.side == SIDE.BUY:
                r = env.data_proxy.public_fund_commission(order_book_id, True)
                rate = r / (1 + r)
            else:
                rate = env.data_proxy.public_fund_commission(order_book_id, False)
            return trade.last_price * trade.last_quantity * rate * self.multiplier
        if len(style.values):
            if isinstance(style, PerTrade):
                return self.get_per_trade_cost()
            elif isinstance(style, PerShare):
                self.min_commission = self.get_min_commission()
                self.rate = self.get_rate()
        cost = trade.last_price * trade.last_quantity * self.rate * self.multiplier
        if cost < self.min_commission:
            return self.min_commission
        return cost


class PyFutureCommission(PyBaseCommission):
    def __init__(self, multiplier):
        super(PyFutureCommission, self).__init__()
        self.multiplier = multiplier

    def get_commission(self, trade):
        env = Environment.get_instance()
        commission = 0
        instrument = copy.deepcopy(env.get_instrument(trade.order_book_id))
        style = self.get_symbol_cal_style(instrument.futures_variety_code)
        for src, dst in (("open_cost", "open_position_fee"), ("close_cost", "close_position_fee"),
                         ("close_today_cost", "close_today_position_fee")):
            if src in style.values:
                style.values.update({dst: style.values[src]})
        if style.values.get("symbol", "IGNORESYMBOLE") == instrument.futures_variety_code:
            if style.type.upper() == DEFAULT_ACCOUNT_TYPE.FUTURE.name:
                for key in set(style.values.keys()) & set(instrument.__dict__.keys()):
                    setattr(instrument, key, style.values[key])
        if instrument.account_type == "按成交额" or instrument.account_type == COMMISSION_TYPE.BY_MONEY:
            if trade.position_effect == POSITION_EFFECT.OPEN:
                commission += (trade.last_price * trade.last_quantity * instrument.contract_multiplier
                               * float(instrument.open_position_fee))
            elif trade.position_effect == POSITION_EFFECT.CLOSE_ONLY_TODAY:
                commission += (trade.last_price * trade.close_today_amount * instrument.contract_multiplier
                               * float(instrument.close_today_position_fee))
            else:
                commission += (trade.last_price * (trade.last_quantity - trade.close_today_amount)
                               * instrument.contract_multiplier * float(instrument.close_position_fee))
                commission += (trade.last_price * trade.close_today_amount * instrument.contract_multiplier
                               * float(instrument.close_today_position_fee))
        else:
            if trade.position_effect == POSITION_EFFECT.OPEN:
                commission += trade.last_quantity * float(instrument.open_position_fee)
            else:
                commission += (trade.last_quantity - trade.close_today_amount) * float(instrument.close_position_fee)
                commission += trade.close_today_amount * float(instrument.close_today_position_fee)
        return commission


class PyOptionCommission(PyBaseCommission):
    def __init__(self):
        super(PyOptionCommission, self).__init__()
        self.cost = 5

    def get_commission(self, trade):
        if trade.side == SIDE.SELL and trade.position_effect == POSITION_EFFECT.OPEN:
            return 0
        return trade.last_quantity * self.cost


# ------------------------------------------------------------ fixtures

class DataProxy(object):
    """The engine data proxy's instrument lookup, a Python method over a dict."""

    def __init__(self, records):
        self.records = records

    def instruments(self, order_book_id):
        return self.records[order_book_id]


def ids(n):
    """n order book ids: 80% stocks, 15% futures, 5% options, in no particular order."""
    out = {"STOCK": [], "FUTURE": [], "OPTION": []}
    for i in range(n):
        k = (i * 7919) % 1000003
        if i % 20 == 0:
            out["OPTION"].append("1000%04d.SH" % (k % 10000))
        elif i % 20 < 4:
            out["FUTURE"].append("RB%04d" % (k % 10000))
        else:
            out["STOCK"].append("%06d.%s" % (k, "SZ" if k % 2 else "SH"))
    return out


def run_context(by_kind, lean):
    env = HostEnvironment(NS(base=NS(benchmark=None)))
    kinds = {order_book_id: kind for kind, group in by_kind.items() for order_book_id in group}
    kinds["ABSENT.SZ"] = "STOCK"
    if lean:
        env.get_account_type = kinds.__getitem__
    else:
        types = {"STOCK": "CS", "FUTURE": "futures", "OPTION": "option"}
        env.data_proxy = DataProxy({oid: NS(type=types[kind]) for oid, kind in kinds.items()})
    use_run_context(env, lean)
    return env


class Account(object):
    def __init__(self, positions):
        self.positions = positions


def accounts_of(by_kind):
    accounts = {}
    for kind, group in by_kind.items():
        positions = Positions(StockPosition)
        for order_book_id in group:
            positions.get_or_create(order_book_id)
        accounts[kind] = Account(positions)
    return accounts


def timed(fn, reps):
    """Seconds per call, with the cyclic garbage collector off, as timeit does
    (a collection that the previous round's garbage sets off would otherwise
    land in whichever round comes next)."""
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        for _ in range(reps):
            fn()
        return (time.perf_counter() - t0) / reps
    finally:
        gc.enable()


def compare(ours, theirs, reps, rounds, limit=None):
    """Median seconds per call of each, in alternating rounds (and of the limit)."""
    times = {"ours": [], "theirs": [], "limit": []}
    for i in range(rounds):
        pair = [("ours", ours), ("theirs", theirs)]
        if i % 2:
            pair.reverse()
        if limit is not None:
            pair.append(("limit", limit))
        for key, fn in pair:
            times[key].append(timed(fn, reps))
    med = {k: statistics.median(v) for k, v in times.items() if v}
    return med["ours"], med["theirs"], med.get("limit")


def row(label, result, unit=1e6, suffix="us"):
    ours, theirs, limit = result
    limit_text = "%12.2f %s" % (limit * unit, suffix) if limit is not None else " " * 15
    print("%-46s %12.2f %s %12.2f %s %8.2fx %s" % (label, ours * unit, suffix, theirs * unit, suffix, theirs / ours,
                                                 limit_text))
    return theirs / ours


def header(title):
    print("%-46s %15s %15s %9s %15s" % (title, "korvane", "Python", "ratio", "limit"))


def bench_view(quick, lean):
    header("MixedPositions (%s run context)" % ("lean" if lean else "stand-in"))
    ratios = {}
    rounds = 5 if quick else 9
    for n in (14, 1500, 15000):
        by_kind = ids(n)
        env = run_context(by_kind, lean)
        accounts = accounts_of(by_kind)
        ours, theirs = MixedPositions(accounts), PyMixedPositions(accounts)
        held = by_kind["STOCK"][len(by_kind["STOCK"]) // 2]
        assert ours.keys() == theirs.keys() and list(ours.items()) == list(theirs.items())
        assert (held in ours, "ABSENT.SZ" in ours) == (True, False) == (held in theirs, "ABSENT.SZ" in theirs)
        assert ours[held] is theirs[held]
        reps = max(5, (30000 if not quick else 3000) // n)
        ratios["in (held) at %d" % n] = row("in (held) at %d" % n, compare(
            lambda: held in ours, lambda: held in theirs, reps, rounds))
        ratios["in (absent) at %d" % n] = row("in (absent) at %d" % n, compare(
            lambda: "ABSENT.SZ" in ours, lambda: "ABSENT.SZ" in theirs, reps, rounds))
        ratios["keys at %d" % n] = row("keys at %d" % n, compare(ours.keys, theirs.keys, reps, rounds))

        def merge_and_sort():
            merged = merge_dicts(*[account.positions.items() for account in accounts.values()])
            sorted(merged.keys())

        ratios["items at %d" % n] = row("items at %d" % n, compare(
            lambda: list(ours.items()), lambda: list(theirs.items()), reps, rounds, merge_and_sort))
        keys = (by_kind["STOCK"] * 10)[:800] + (by_kind["FUTURE"] * 10)[:150] + (by_kind["OPTION"] * 10)[:50]

        def subscript(view):
            for key in keys:
                view[key]

        get_instance = Environment.get_instance

        def host_calls():
            for key in keys:
                accounts[get_instance().get_account_type(key)].positions[key]

        ratios["[] x1000 at %d" % n] = row("[] x%d at %d" % (len(keys), n), compare(
            lambda: subscript(ours), lambda: subscript(theirs), 5 if quick else 20, rounds, host_calls))
        del env
    return ratios


def bench_commission(quick, lean):
    header("commission (%s run context)" % ("lean" if lean else "stand-in"))
    n = 10 ** 5 if not quick else 10 ** 4
    env = HostEnvironment(NS(base=NS(benchmark=None)))
    records = {"%06d.SZ" % i: Instrument({"order_book_id": "%06d.SZ" % i, "type": "stock"}) for i in range(500)}
    records["RB2010"] = Instrument({"order_book_id": "RB2010", "type": "futures", "futures_variety_code": "RB",
                                    "account_type": "按成交额", "contract_multiplier": 10,
                                    "open_position_fee": 0.0001, "close_position_fee": 0.0002,
                                    "close_today_position_fee": 0.0005})
    if lean:
        env.data_proxy = NS(instruments=records.__getitem__)
        env.get_instrument = records.__getitem__
    else:
        env.data_proxy = DataProxy(records)  # the stand-in's get_instrument asks it
    use_run_context(env, lean)
    effects = [POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY]
    stock_trades = [NS(order_book_id="%06d.SZ" % (i % 500), side=SIDE.BUY if i % 2 else SIDE.SELL,
                       position_effect=effects[i % 3], last_price=5.0 + (i % 97) * 0.37,
                       last_quantity=100 * (1 + i % 50), close_today_amount=0) for i in range(n)]
    future_trades = [NS(order_book_id="RB2010", side=SIDE.BUY, position_effect=effects[i % 3],
                        last_price=3500.0 + i % 300, last_quantity=1 + i % 9, close_today_amount=i % 2)
                     for i in range(n // 10)]

    def total(decider, trades):
        get = decider.get_commission
        return lambda: [get(t) for t in trades]

    def stock_host_calls():
        get_instance = Environment.get_instance
        for t in stock_trades:
            get_instance().data_proxy.instruments(t.order_book_id).type

    def future_host_calls():
        get_instance = Environment.get_instance
        deepcopy = copy.deepcopy
        for t in future_trades:
            deepcopy(get_instance().get_instrument(t.order_book_id))

    ratios = {}
    rounds = 3 if quick else 7
    for label, ours, theirs, trades, limit in [
        ("stock, rate and minimum", StockCommission(1), PyStockCommission(1), stock_trades, stock_host_calls),
        ("stock, per-share style", StockCommission(1.2), PyStockCommission(1.2), stock_trades, stock_host_calls),
        ("option", OptionCommission(), PyOptionCommission(), stock_trades, None),
        ("futures (10**4 trades, deep copy each)", FutureCommission(1), PyFutureCommission(1), future_trades,
         future_host_calls),
    ]:
        if "per-share" in label:
            ours.set_symbol_cal_style(PerShare(cost=0.0003, min_trade_cost=1))
            theirs.set_symbol_cal_style(PerShare(cost=0.0003, min_trade_cost=1))
        assert total(ours, trades[:200])() == total(theirs, trades[:200])()
        ratios[label] = row(label, compare(total(ours, trades), total(theirs, trades), 1, rounds, limit),
                            1e3, "ms")
    return ratios


def main():
    quick = "--quick" in sys.argv
    print("Python %s" % sys.version.split()[0])
    lowest = []
    for lean in (True, False):
        view = bench_view(quick, lean)
        commission = bench_commission(quick, lean)
        lowest.append((min(view.items(), key=lambda kv: kv[1]), min(commission.items(), key=lambda kv: kv[1])))
    for (view_low, commission_low), name in zip(lowest, ("lean", "stand-in")):
        print("lowest (%s): view %s %.2fx, commission %s %.2fx" % (name, view_low[0], view_low[1],
                                                                 commission_low[0], commission_low[1]))


if __name__ == "__main__":
    main()
