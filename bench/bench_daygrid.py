"""Calendar index kernel against numpy.searchsorted, called per lookup.

For each of the five lookups, in both element types, on a daily column of
7 000 boundaries and a minute column of 1.7 million, each contiguous and as a
column view table[:, 0] of a wider table, this times N lookups through the
kernel and N calls of numpy.searchsorted from Python over the same array and
values, and prints the ratio. The baseline is the bare searchsorted call (the
kernel's own adjustment after the search is extra work the baseline skips).

The lookup values come in two orders: walk, in time order as an engine's
clock moves through the calendar, and shuffled, uniformly at random, where
on the minute table every lookup misses the caches and both sides mostly wait
for memory.

Then it checks, with tracemalloc, that the kernel allocates nothing per call:
over a long run of lookups the traced memory does not grow and its peak stays
at the size of one result.

    python3 bench/bench_daygrid.py [--lookups N] [--order walk|shuffled|both] [--column daily|minute|both]
"""
import argparse
import os
import sys
import time
import tracemalloc

# Idle BLAS worker threads spinning beside the timed loops only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy  # noqa: E402

from korvane.mod.velto.data import _daygrid_core as kernel  # noqa: E402

NS_PER_DAY = 86_400 * 10**9
NS_PER_MINUTE = 60 * 10**9
START = 946_857_600 * 10**9  # 2000-01-03, in pandas' integer form
DAILY = 7_000
MINUTE_BARS_PER_DAY = 240
MINUTE = 1_700_000
COLUMNS = 6  # width of the tables whose first column holds the boundaries

OPS = [
    # name, extra kernel arguments, searchsorted side of the kernel's search
    ("get_divider", (), "right"),
    ("next_divider", (), "right"),
    ("previous_divider", (), "left"),
    ("previous_bar", (NS_PER_MINUTE,), "left"),
    ("ensure_divider", (1, 0), "right"),
]


def daily_times():
    days = numpy.arange(DAILY, dtype=numpy.int64)
    days = days + (days // 5) * 2  # weekends left out
    return START + days * NS_PER_DAY + 15 * 3_600 * 10**9


def minute_times():
    n_days = -(-MINUTE // MINUTE_BARS_PER_DAY)
    days = numpy.arange(n_days, dtype=numpy.int64)
    days = days + (days // 5) * 2
    morning = numpy.arange(120, dtype=numpy.int64) + 9 * 60 + 31
    afternoon = numpy.arange(120, dtype=numpy.int64) + 13 * 60 + 1
    minutes = numpy.concatenate([morning, afternoon]) * NS_PER_MINUTE
    times = (START + days[:, None] * NS_PER_DAY + minutes[None, :]).ravel()
    return times[:MINUTE]


def layouts(times):
    """The boundaries as each element type and layout: contiguous and table[:, 0]."""
    out = []
    for kind, dtype in (("idx", numpy.int64), ("fdx", numpy.float64)):
        contiguous = times.astype(dtype)
        table = numpy.empty((len(times), COLUMNS), dtype=dtype)
        table[:, 0] = contiguous
        table[:, 1:] = 1
        out.append((kind, "contiguous", contiguous))
        out.append((kind, "table[:, 0]", table[:, 0]))
    return out


def lookup_values(times, n, order, rng):
    """n time values over the calendar's span (a millisecond or more after its first
    boundary, so float64 rounding keeps them after it), as Python ints.

    walk: in time order, as an engine's clock moves; shuffled: in random order.
    """
    lo, hi = int(times[0]) + 10**6, int(times[-1]) + NS_PER_DAY
    values = rng.integers(lo, hi, n, dtype=numpy.int64)
    exact = rng.random(n) < 0.5  # half of them fall on a boundary
    values[exact] = times[rng.integers(0, len(times), int(exact.sum()))]
    values[values <= times[0]] = lo
    if order == "walk":
        values.sort()
    return values.tolist()  # ints created in this order, so the list reads in order


def best(repeats, run, values, chunk=50_000):
    """Seconds for `run` over all values, noise taken out: the values are timed in
    chunks, each chunk `repeats` times in passes spread over the whole run, and
    the fastest time of each chunk counts (the slower ones met noise from
    elsewhere on the machine)."""
    chunks = [values[i:i + chunk] for i in range(0, len(values), chunk)]
    fastest = [float("inf")] * len(chunks)
    for _ in range(repeats):
        for i, part in enumerate(chunks):
            fastest[i] = min(fastest[i], run(part))
    return sum(fastest)


def time_loop(values):
    """The bare loop over the values, without any call."""
    start = time.perf_counter()
    for v in values:
        pass
    return time.perf_counter() - start


def time_kernel(fn, dividers, values, extra):
    start = time.perf_counter()
    if len(extra) == 2:
        a, b = extra
        for v in values:
            fn(dividers, v, a, b)
    elif len(extra) == 1:
        (a,) = extra
        for v in values:
            fn(dividers, v, a)
    else:
        for v in values:
            fn(dividers, v)
    return time.perf_counter() - start


def time_numpy(dividers, values, side):
    searchsorted = numpy.searchsorted
    start = time.perf_counter()
    for v in values:
        searchsorted(dividers, v, side)
    return time.perf_counter() - start


def check_results(fn, dividers, values, extra, side, count=2_000):
    """The timed calls answer what numpy's searchsorted implies (a spot check)."""
    name = fn.__name__
    for v in values[:count]:
        r = int(numpy.searchsorted(dividers, v, side))
        got = fn(dividers, v, *extra)
        if name.startswith(("get_divider", "previous_divider")):
            assert got == r - 1, (name, v, got, r)
        elif name.startswith("next_divider"):
            assert got == r, (name, v, got, r)
        elif name.startswith("previous_bar"):
            assert got in (r - 1, r - 2), (name, v, got, r)
        else:
            assert got >= r - 1, (name, v, got, r)


def allocation_check(fn, dividers, values, extra, calls=200_000):
    """(growth, peak) of traced memory over `calls` lookups, in bytes."""
    values = (values * (calls // len(values) + 1))[:calls]
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before, _ = tracemalloc.get_traced_memory()
        time_kernel(fn, dividers, values, extra)
        after, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return after - before, peak - before


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lookups", type=int, default=1_000_000)
    parser.add_argument("--order", choices=["walk", "shuffled", "both"], default="both")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--column", choices=["daily", "minute", "both"], default="both")
    args = parser.parse_args()
    rng = numpy.random.default_rng(20240101)
    orders = ["walk", "shuffled"] if args.order == "both" else [args.order]

    print("numpy %s, python %s" % (numpy.__version__, sys.version.split()[0]))
    print("%d lookups per row, best of %d runs. ns per lookup; 'loop' = the bare for loop over the values,"
          % (args.lookups, args.repeats))
    print("ratio = numpy / kernel with the loop included, net = the same with the bare loop taken off both")
    header = "%-9s %-7s %-4s %-12s %-17s %8s %8s %7s %7s" % (
        "order", "column", "kind", "layout", "lookup", "kernel", "numpy", "ratio", "net")
    rows = []
    allocations = []
    columns = [c for c in ("daily", "minute") if args.column in (c, "both")]
    for column_name in columns:
        times = daily_times() if column_name == "daily" else minute_times()
        arrays = layouts(times)
        for order in orders:
            values = lookup_values(times, args.lookups, order, rng)
            n = len(values)
            t_loop = best(args.repeats, time_loop, values)
            print()
            print("%s, %s column of %d boundaries: loop %.0f ns" % (order, column_name, len(times), t_loop / n * 1e9))
            print(header)
            for kind, layout, dividers in arrays:
                t_numpy = {side: best(args.repeats, lambda part: time_numpy(dividers, part, side), values)
                           for side in ("left", "right")}
                for op, extra, side in OPS:
                    fn = getattr(kernel, "%s_%s" % (op, kind))
                    check_results(fn, dividers, values, extra, side)
                    t_kernel = best(args.repeats, lambda part: time_kernel(fn, dividers, part, extra), values)
                    ratio = t_numpy[side] / t_kernel
                    net = (t_numpy[side] - t_loop) / (t_kernel - t_loop)
                    rows.append((order, column_name, ratio, net))
                    print("%-9s %-7s %-4s %-12s %-17s %8.0f %8.0f %6.1fx %6.1fx" % (
                        order, column_name, kind, layout, op, t_kernel / n * 1e9, t_numpy[side] / n * 1e9,
                        ratio, net))
                    if order == orders[0]:
                        allocations.append((column_name, kind, layout, op) +
                                           allocation_check(fn, dividers, values[:10_000], extra))

    print()
    for order in orders:
        for column_name in columns:
            sel = [r for r in rows if r[0] == order and r[1] == column_name]
            print("%-9s %-7s ratio min %5.1fx median %5.1fx | net min %5.1fx median %5.1fx" % (
                order, column_name, min(r[2] for r in sel), float(numpy.median([r[2] for r in sel])),
                min(r[3] for r in sel), float(numpy.median([r[3] for r in sel]))))
    worst_growth = max(a[4] for a in allocations)
    worst_peak = max(a[5] for a in allocations)
    print("tracemalloc, 200000 lookups for each of %d function/column/layout runs: "
          "largest growth %d bytes, largest peak %d bytes (one result int)" % (len(allocations), worst_growth,
                                                                               worst_peak))
    if worst_growth > 0 or worst_peak > 256:
        print("ALLOCATION PER CALL DETECTED:")
        for a in allocations:
            if a[4] > 0 or a[5] > 256:
                print("  ", a)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
