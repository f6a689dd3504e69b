"""Fuzz run of the column store manager and the stores (not part of CI).

Hypothesis drives the C++ of vlbcolz, candlestore and quoteslate with
arbitrary symbols (text and bytes, separators, NULs, surrogates, long names),
held bar arrays of any shape and element type, field lists and bar times.
Invariants: a refused symbol raises ValueError and touches nothing; an
accepted one makes only a direct child of its kind directory; the stores
raise only ordinary Python errors. Meant for a build under AddressSanitizer:

    LD_PRELOAD=$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \\
        python bench/fuzz_bcolz_stores.py [seconds]
"""
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host")]

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from korvane.mod.stock.data import candlestore, quoteslate  # noqa: E402
from korvane.mod.velto.utils.vlbcolz import VlBcolz  # noqa: E402

ROOT = tempfile.mkdtemp(prefix="kv-fuzz-bcolz-")
VlBcolz.CACHE_PATH = os.path.join(ROOT, "vldata")
os.makedirs(os.path.join(ROOT, "vldata", "daily"))
SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
SETTINGS = settings(max_examples=300, deadline=None, database=None, suppress_health_check=list(HealthCheck))


def tree():
    out = set()
    for base, dirs, files in os.walk(ROOT):
        out.update(os.path.join(base, n) for n in dirs + files)
    return out


symbols = st.one_of(st.text(max_size=40), st.binary(max_size=40),
                    st.sampled_from(["", ".", "..", "../x", "a/b", "/", "a\0b", "\udcff", "平安银行", "x" * 300]))


@SETTINGS
@given(symbol=symbols, method=st.sampled_from(["create", "append", "attach", "delete"]))
def fuzz_symbols(symbol, method):
    daily = VlBcolz("daily")
    before = tree()
    try:
        if method == "create":
            daily.create(symbol, np.ones((1, 17)))
        elif method == "append":
            daily.append(symbol, np.ones((1, 17)))
        elif method == "attach":
            daily.attach(symbol)
        else:
            daily.delete(symbol, force=True)
    except ValueError:
        assert tree() == before, symbol  # refused: nothing touched
        return
    except (OSError, TypeError, UnicodeError, RuntimeError):
        pass
    for path in tree() - before:
        assert os.path.commonpath([path, daily.path]) == daily.path, path
    if isinstance(symbol, str) and os.path.isdir(daily.shm_path(symbol)):
        assert os.path.dirname(daily.shm_path(symbol)) == daily.path
        shutil.rmtree(daily.shm_path(symbol))


dtypes = st.sampled_from([np.float64, np.int64, np.float32, np.int8, object])


@SETTINGS
@given(rows=st.integers(0, 5), cols=st.integers(0, 20), dtype=dtypes, offset=st.integers(-10 ** 15, 10 ** 15),
       dt_offset=st.integers(-10 ** 15, 10 ** 15), fields=st.one_of(st.none(), st.lists(st.sampled_from(
           ["trade_date", "open", "close", "nope"]), max_size=4)),
       kind=st.sampled_from(["daily", "minute_futures", "daily_futures", "minute"]),
       type_text=st.sampled_from(["stock", "futures", "option", "bad"]))
def fuzz_bar_store(rows, cols, dtype, offset, dt_offset, fields, kind, type_text):
    today = pd.Timestamp.now().normalize().value
    held = (np.zeros((rows, cols)) + today + offset).astype(dtype)
    from korvane.mod.stock.model import Instrument

    class Held(candlestore.StockBarBcolzStore):
        def _get_bars_base(self, order_book_id):
            return held

    inst = Instrument({"order_book_id": "A", "type": type_text, "listed_date": "", "de_listed_date": ""})
    candlestore.quotation_get_remote = lambda i, s, e, last, fre, f: last
    try:
        Held(kind, {"A": inst}).get_bars("A", today + dt_offset, fields)
    except (ValueError, TypeError, IndexError, KeyError, NotImplementedError, OverflowError):
        pass


@SETTINGS
@given(now=st.datetimes(min_value=pd.Timestamp("1970-01-02").to_pydatetime(),
                        max_value=pd.Timestamp("2200-01-01").to_pydatetime()))
def fuzz_sessions(now):
    for fn in (candlestore.get_valid_stock_date, candlestore.get_valid_future_date):
        got = fn(now)
        assert got.second == now.second and got.microsecond == now.microsecond


@SETTINGS
@given(minute=st.integers(0, 59), second=st.integers(0, 59), name=st.sampled_from([None, "open_bar", "open_auction",
                                                                                    "x"]),
       frequency=st.sampled_from(["1m", "1d", "tick", 5]))
def fuzz_board(minute, second, name, frequency):
    from types import SimpleNamespace
    from korvane.mod.stock.utils.timestamper import DateTime
    from vlquant.environment import Environment
    env = Environment(SimpleNamespace(base=SimpleNamespace(frequency=frequency)))
    env.data_proxy = SimpleNamespace(_data_source=SimpleNamespace(
        get_offset_bars=lambda i, ts, f, *n: {"open": ts, "close": ts}))
    board = quoteslate.StockPriceBoard()
    bar = SimpleNamespace(last=1, open=2, close=3, prev_close=4, settle=5, high_limit=6, low_limit=7,
                          datetime=None, _data={"a1_p": float("nan")})
    board._bar_dict = SimpleNamespace(dt=DateTime(2020, 1, 2, 9, minute, second, bar_name=name), __getitem__=None)
    board._bar_dict = type("B", (), {"dt": board._bar_dict.dt, "__getitem__": lambda self, k: bar})()
    for method in ("get_close_price", "get_next_open", "get_a1", "get_last_price"):
        getattr(board, method)("A")
    board.is_exist_bar("A", frequency)


def main():
    try:
        for fuzz in (fuzz_symbols, fuzz_bar_store, fuzz_sessions, fuzz_board):
            start = time.monotonic()
            rounds = 0
            while time.monotonic() - start < SECONDS:
                fuzz()  # a fresh batch of examples each round
                rounds += 1
            print("%s: %d examples in %.0f s" % (fuzz.__name__, rounds * 300, time.monotonic() - start))
    finally:
        shutil.rmtree(ROOT, ignore_errors=True)


if __name__ == "__main__":
    main()
