"""Trade-day utilities against the same steps in pure Python with bisect.

A 7 000-day calendar is loaded into the fast data source stand-in (run with
tests/host on sys.path, as below). The baseline is a pure-Python module built
the same way as the utilities (the calendar cached per market name by
cachetools' lru_cache and copied on return by copy_val), whose functions take
the fresh copy that getAllTradeDays hands out and find positions with bisect
instead of appending and sorting; next_trade_day takes the copied raw calendar
and its searchsorted. Each function is called N times (default 10^5) over
precomputed random arguments, both sides with the same arguments in the same
run, and the ratio baseline / utilities is printed (target: >= 3).

    PYTHONPATH=tests/host python3 bench/bench_dayroster.py [--calls N]
"""
import argparse
import bisect
import datetime
import random
import time

import pandas as pd
from cachetools.func import lru_cache

import korvane.mod.stock.data.fast_data_source as fds

DAYS = 7_000
fds.load(trade_days=pd.bdate_range("1995-01-02", periods=DAYS))

from korvane.mod.velto.modules.qrcelery_utils import dayroster  # noqa: E402
from korvane.mod.velto.research.labcalls import get_all_trade_days  # noqa: E402
from korvane.mod.velto.utils.wrap_utils import copy_val  # noqa: E402


class Baseline(object):
    """The utilities' steps in pure Python, with bisect."""

    TABLE = {m: get_all_trade_days for m in (None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND")}

    def __init__(self):
        self.getRawTradeDays = copy_val(lru_cache(maxsize=7)(lambda market="A": self.TABLE[market]()))
        self.getAllTradeDays = copy_val(lru_cache(maxsize=7)(
            lambda market="A": list(self.TABLE[market]().strftime("%Y%m%d"))))

    def next_trade_day(self, myTime=None, market="A"):
        if not myTime:
            myTime = datetime.datetime.now()
        days = self.getRawTradeDays(market)
        return days[days.searchsorted(myTime, side="right")]

    def getDateCount(self, startTime, count, market="A"):
        days = self.getAllTradeDays(market)
        s = startTime.strftime("%Y%m%d")
        pos = bisect.bisect_left(days, s)
        if count >= 0:
            return days[pos:pos + count]
        end = pos + 1 if pos < len(days) and days[pos] == s else pos
        return days[max(end + count, 0):end]

    def getDateRange(self, startTime, endTime, market="A"):
        days = self.getAllTradeDays(market)
        lo = bisect.bisect_left(days, startTime.strftime("%Y%m%d"))
        hi = bisect.bisect_right(days, endTime.strftime("%Y%m%d"))
        return days[lo:hi]

    def getLastTradeDay(self, myTime=None, market="A"):
        days = self.getAllTradeDays(market)
        pos = bisect.bisect_left(days, (myTime or datetime.datetime.now()).strftime("%Y%m%d"))
        return days[max(pos - 1, 0)]


def timed(fn, argsets):
    start = time.perf_counter()
    for args in argsets:
        fn(*args)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=100_000)
    n = parser.parse_args().calls
    rng = random.Random(7)
    first = datetime.datetime(1994, 6, 1)
    span = (datetime.datetime(2022, 6, 1) - first).days

    def moment():
        return first + datetime.timedelta(days=rng.randrange(span), minutes=rng.randrange(1440))

    markets = ["A", "STOCK", "FUTURES"]
    base = Baseline()
    cases = {
        "getDateCount": [(moment().date(), rng.choice([-1, 1]) * rng.randrange(1, 60), rng.choice(markets))
                         for _ in range(n)],
        "getDateRange": [],
        "getLastTradeDay": [(moment(), rng.choice(markets)) for _ in range(n)],
        "next_trade_day": [],
    }
    for _ in range(n):
        a = moment()
        cases["getDateRange"].append((a, a + datetime.timedelta(days=rng.randrange(1, 90)), rng.choice(markets)))
    last = dayroster.getRawTradeDays()[-1].to_pydatetime()
    while len(cases["next_trade_day"]) < n:
        m = moment()
        if m < last:
            cases["next_trade_day"].append((m, rng.choice(markets)))

    print("calendar: %d days; %d calls per function" % (len(dayroster.getAllTradeDays()), n))
    print("%-16s %12s %12s %8s" % ("function", "utilities s", "baseline s", "ratio"))
    for name, argsets in cases.items():
        ours, theirs = getattr(dayroster, name), getattr(base, name)
        for args in argsets[:2000]:
            assert ours(*args) == theirs(*args), (name, args)
        timed(ours, argsets[:1000])
        timed(theirs, argsets[:1000])
        t_ours = min(timed(ours, argsets) for _ in range(3))
        t_base = min(timed(theirs, argsets) for _ in range(3))
        print("%-16s %12.4f %12.4f %7.1fx" % (name, t_ours, t_base, t_base / t_ours))


if __name__ == "__main__":
    main()
