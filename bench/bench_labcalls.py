"""get_price against calling the same fast data source directly.

50 securities with 240 minute bars each are loaded into the fast data source
stand-in (run with tests/host on sys.path, as below). get_price is timed for
the mapping form and the panel form; the baseline makes a FastDataSource per
security and calls history_window with the same arguments, then builds the
same answer (the mapping; the panel with pd_Panel.from_dict and the cut to the
last bar times), so the ratio get_price / baseline is the function's own cost
(target: within 1.3).

    PYTHONPATH=tests/host python3 bench/bench_labcalls.py [--repeat N]
"""
import argparse
import time

import numpy as np
import pandas as pd

import korvane.mod.stock.data.fast_data_source as fds

IDS = ["%06d.XSHE" % i for i in range(1, 51)]
BARS = 240
END = "2020-01-23 15:00"


def load():
    times = pd.Timestamp("2020-01-23 09:30") + pd.to_timedelta(np.arange(BARS), unit="min")
    rng = np.random.default_rng(3)
    bars = {}
    for id_ in IDS:
        close = 10 + rng.standard_normal(BARS).cumsum() * 0.01
        bars[(id_, "m")] = pd.DataFrame({"open": close, "close": close, "high": close + 0.01, "low": close - 0.01,
                                         "volume": rng.integers(1, 999, BARS).astype(float)},
                                        index=pd.DatetimeIndex(times, name="datetime"))
    fds.load(trade_days=pd.bdate_range("2020-01-01", "2020-01-31"), bars=bars)


load()
from korvane.mod.velto.research import labcalls  # noqa: E402
from korvane.mod.velto.utils.compat import pd_Panel  # noqa: E402


def direct(panel):
    end_ns = pd.Timestamp(END).value
    out = {}
    for id_ in IDS:
        out[id_] = fds.FastDataSource().history_window(id_, end_ns, BARS, "1m", None, False, "pre", None)
    if panel:
        return pd_Panel.from_dict(out, orient="minor").iloc[:, -BARS:]
    return out


def research(panel):
    return labcalls.get_price(IDS, end_date=END, fre_step="1m", bar_count=BARS, is_panel=panel)


def timed(fn, panel, repeat):
    start = time.perf_counter()
    for _ in range(repeat):
        fn(panel)
    return (time.perf_counter() - start) / repeat


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=30)
    repeat = parser.parse_args().repeat
    for panel in (False, True):
        a, b = research(panel), direct(panel)
        if panel:
            assert all(a[f].equals(b[f]) for f in a.items)
        else:
            assert list(a) == list(b) and all(a[k].equals(b[k]) for k in a)
        timed(research, panel, 3)
        timed(direct, panel, 3)
        ours, base = [], []
        for _ in range(7):  # interleaved, so a busy machine slows both alike
            ours.append(timed(research, panel, repeat))
            base.append(timed(direct, panel, repeat))
        t_ours, t_base = min(ours), min(base)
        print("%-7s get_price %.2f ms, direct %.2f ms, ratio %.3f" % ("panel" if panel else "mapping", t_ours * 1e3,
                                                                     t_base * 1e3, t_ours / t_base))


if __name__ == "__main__":
    main()
