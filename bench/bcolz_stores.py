"""Benchmark of the local column store and the stock bar store.

1. StockBarBcolzStore.get_bars (held bars only: a time before today) of a
   100 000-row daily table and a 1 000 000-row minute table, against reading
   the same table with bcolz.open(rootdir)[:] directly.
2. 1 000 one-row VlBcolz.append calls (lock, open, append, flush) against
   bcolz's own open/append/flush of the same rows on a second table.

Both sides run in the same process on tables of the same content in a
temporary store; the script prints the times and the ratios (targets:
get_bars within 1.2x, appends within 1.5x). Run: python bench/bcolz_stores.py [--quick]
"""
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host")]

import bcolz  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from korvane.mod.stock.data.candlestore import StockBarBcolzStore  # noqa: E402
from korvane.mod.velto.utils.vlbcolz import VlBcolz  # noqa: E402


def best_pair(ours, base, repeat):
    """Best times of two callables, run alternately so that a busy moment of
    the machine meets both sides."""
    times = ([], [])
    for _ in range(repeat):
        for fn, out in ((base, times[1]), (ours, times[0])):
            t0 = time.perf_counter()
            fn()
            out.append(time.perf_counter() - t0)
    return min(times[0]), min(times[1])


def rows(n, width, step_ns):
    start = pd.Timestamp("2000-01-04").value
    out = np.random.default_rng(0).random((n, width)) * 100.0
    out[:, 0] = start + np.arange(n, dtype=np.float64) * step_ns
    return out


def bench_get_bars(kind, n, step_ns, repeat):
    tables = VlBcolz(kind)
    tables.create("BENCH", rows(n, len(tables.fields), step_ns))
    store = StockBarBcolzStore(kind, {})
    rootdir = tables.shm_path("BENCH")
    before_today = pd.Timestamp("2000-01-01").value
    ours, base = best_pair(lambda: store.get_bars("BENCH", before_today), lambda: bcolz.open(rootdir)[:], repeat)
    assert np.array_equal(store.get_bars("BENCH", before_today), bcolz.open(rootdir)[:])
    return ours, base


def bench_appends(count, repeat):
    tables = VlBcolz("daily")
    row = rows(1, len(tables.fields), 0)
    ours_total, base_total = [], []
    for r in range(repeat):
        tables.create("OURS%d" % r, row)
        tables.create("BASE%d" % r, row)
        base_dir = tables.shm_path("BASE%d" % r)

        def ours():
            for _ in range(count):
                tables.append("OURS%d" % r, row)

        def base():
            for _ in range(count):
                t = bcolz.open(rootdir=base_dir, mode="a")
                t.append(row)
                t.flush()

        # interleave the two sides, so that a slow moment of the disk hits both
        t0 = time.perf_counter()
        base()
        base_total.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        ours()
        ours_total.append(time.perf_counter() - t0)
        assert len(tables.attach("OURS%d" % r)) == len(tables.attach("BASE%d" % r)) == count + 1
    return min(ours_total), min(base_total)


def main():
    quick = "--quick" in sys.argv
    root = tempfile.mkdtemp(prefix="kv-bench-bcolz-")
    VlBcolz.CACHE_PATH = root
    try:
        print("%-36s %10s %10s %7s %7s" % ("case", "korvane", "bcolz", "ratio", "target"))
        repeat = 3 if quick else 15
        for kind, n, step in (("daily", 100000, 86400e9), ("minute", 100000 if quick else 1000000, 60e9)):
            ours, base = bench_get_bars(kind, n, step, repeat)
            print("%-36s %9.2fms %9.2fms %7.3f %7s" % ("get_bars %s %d rows" % (kind, n), ours * 1e3, base * 1e3,
                                                   ours / base, "1.2"))
        count = 200 if quick else 1000
        ours, base = bench_appends(count, 2 if quick else 3)
        print("%-36s %9.2fms %9.2fms %7.3f %7s" % ("%d one-row appends" % count, ours * 1e3, base * 1e3,
                                               ours / base, "1.5"))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
