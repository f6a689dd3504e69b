"""Benchmark: the cost of a failure that leaves a function of the system.

Each failure carries a traceback entry for the compiled function it leaves
(and for the C++ functions it passed out of), made when it leaves. Measured
per failure, best of several rounds, against a Python function raising the
same failure in the same run:

- fix-up drop: quotegate's stock fix-up refusing a record (the failure that
  the quote reader catches and drops once per dropped record);
- code table: MARKET.convert on a value the pattern engine refuses;
- record: TradeAPI._trans_order on a row without a required field, a failure
  that passes out of two C++ functions before it leaves.

Run with the build to measure and with the build before the change; the
per-failure figures of the two runs give the added cost.

Run: python bench/bench_tracebacks.py [--quick]
"""
import datetime
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host"), os.path.join(HERE, "..", "tests")]

from korvane.mod.stock.data import quotegate as qg  # noqa: E402
from korvane.mod.tradeapi.api.stockdesk import MARKET, TradeAPI  # noqa: E402

QUICK = "--quick" in sys.argv
N = 2000 if QUICK else 20000
ROUNDS = 3 if QUICK else 9


def per_failure(fn, *args):
    best = float("inf")
    for _ in range(ROUNDS):
        t0 = time.perf_counter()
        for _ in range(N):
            try:
                fn(*args)
            except Exception:
                pass
        best = min(best, time.perf_counter() - t0)
    return best / N * 1e9


# Python versions of the same failures, written for this benchmark.
def py_fix(R, L, P, rm_mins):
    if R["trade_date"].strftime("%H%M") in rm_mins:
        raise Exception("useless")


PATTERN = re.compile(r"^(.+)\.SZ$")


def py_convert(symbol):
    return PATTERN.match(symbol)


FIELDS = ["SecurityID", "SecurityName", "OrderID"]


def py_record(row):
    return {k: row[k] for k in FIELDS}


def main():
    R = {"trade_date": datetime.datetime(2024, 3, 15, 9, 30), "ticker": "600000"}
    L = {"close": 10.0}
    account = TradeAPI.__new__(TradeAPI)
    row = {"SecurityID": "600000"}
    cases = [
        ("fix-up drop", (qg._data_fix, R, L, {}, ["0930"]), (py_fix, R, L, {}, ["0930"])),
        ("code table", (MARKET.convert, 123), (py_convert, 123)),
        ("record", (account._trans_order, row), (py_record, row)),
    ]
    print("%-12s %14s %14s %8s" % ("failure", "korvane ns", "python ns", "ratio"))
    for name, system, python in cases:
        ns = per_failure(*system)
        base = per_failure(*python)
        print("%-12s %14.0f %14.0f %8.2f" % (name, ns, base, ns / base))


if __name__ == "__main__":
    main()
