"""Fuzz run of korvane.mod.stock.data.quotegate (not a CI test).

The record fix-ups and the fetch's block building get arbitrary outside
values (records, held rows, answer frames) from hypothesis; every ordinary
exception is an allowed answer, a crash or a sanitizer report is not. Build
the module with -fsanitize=address and run with the ASan runtime preloaded:

    LD_PRELOAD=$(g++ -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \\
        python bench/fuzz_quotegate.py [seconds]
"""
import datetime
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host"), os.path.join(HERE, "..", "tests")]

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from korvane.mod.stock.data import quotegate as qg  # noqa: E402

KEYS = ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover", "settle", "open_interest",
        "high_limit", "order_book_id", "is_st", "factor", "pre_field_fn", "is_paused", "avg_price",
        "turnover_rate", "buy_margin", "main_contract", "rm_before_dt", "delta", "volume_num", "date"]

values = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=-2 ** 70, max_value=2 ** 70),
    st.floats(allow_nan=True, allow_infinity=True), st.floats(width=32).map(np.float32),
    st.floats().map(np.float64), st.integers(-2 ** 63, 2 ** 63 - 1).map(np.int64),
    st.text(max_size=8), st.sampled_from(["30", "688001", "600000", "830799.BJ", ".BJ", ""]),
    st.datetimes(min_value=datetime.datetime(1700, 1, 1)).map(pd.Timestamp), st.datetimes(), st.just(pd.NaT),
    st.just(lambda x: x), st.just(len), st.lists(st.integers(), max_size=3),
)
mappings = st.dictionaries(st.sampled_from(KEYS), values, max_size=len(KEYS))
rm_lists = st.one_of(st.just([]), st.just(["0930"]), st.lists(st.text(max_size=5), max_size=3), st.tuples())


@settings(max_examples=10 ** 9, deadline=None, suppress_health_check=list(HealthCheck))
@given(mappings, mappings, mappings, rm_lists, st.integers(0, 2))
def fix_ups(R, L, P, rm, which):
    COUNT[0] += 1
    try:
        if which == 0:
            qg._data_fix(R, L, P, rm)
        elif which == 1:
            qg._data_future_fix(R, L)
        else:
            qg._data_option_fix(R, L, P)
    except Exception:
        pass
    check_time()


column_values = st.one_of(
    st.lists(st.floats(allow_nan=True), min_size=1, max_size=4),
    st.lists(st.integers(-2 ** 62, 2 ** 62), min_size=1, max_size=4),
    st.lists(st.booleans(), min_size=1, max_size=4),
    st.lists(st.text(max_size=3), min_size=1, max_size=4),
    st.lists(st.datetimes(min_value=datetime.datetime(1700, 1, 1), max_value=datetime.datetime(2200, 1, 1)),
             min_size=1, max_size=4),
    st.lists(values, min_size=1, max_size=4),
)
NAMES = ["trade_date", "date", "close", "volume", "x"]


class Runner(object):
    frame = None

    def __init__(self, logger, request):
        pass

    def get_livequotes(self, start, end, date_type):
        return Runner.frame


class Request(object):
    def __init__(self, instrument, **kwargs):
        pass


class Inst(object):
    order_book_id = "RB2405"


@settings(max_examples=10 ** 9, deadline=None, suppress_health_check=list(HealthCheck))
@given(st.dictionaries(st.sampled_from(NAMES), column_values, min_size=1), st.lists(st.sampled_from(NAMES),
       max_size=5), st.sampled_from([np.float64, np.int64, np.int32, object, np.float32]), st.integers(0, 3),
       st.integers(0, 3))
def fetches(columns, names, held_dtype, held_rows, which):
    n = min(len(v) for v in columns.values())
    try:
        Runner.frame = pd.DataFrame({k: v[:n] for k, v in columns.items()})
    except Exception:
        return
    COUNT[1] += 1
    held = np.ones((held_rows, len(names)), dtype=held_dtype)
    fn = ["futures_minute_quotation_get", "futures_daily_quotation_get", "option_minute_quotation_get",
          "option_daily_quotation_get"][which]
    try:
        getattr(qg, fn)(Inst(), "20240315", "20240315", names, held)
    except Exception:
        pass
    check_time()


class TimeUp(BaseException):
    pass


DEADLINE = [0.0]
COUNT = [0, 0]


def check_time():
    if time.time() > DEADLINE[0]:
        raise TimeUp()


def run(target, seconds):
    DEADLINE[0] = time.time() + seconds
    try:
        target()
    except TimeUp:
        pass


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    qg.RealData = Runner
    qg.FutureBaseDataRequest = qg.OptionBaseDataRequest = Request
    with np.errstate(all="ignore"):
        run(fix_ups, seconds / 2)
        run(fetches, seconds / 2)
    print("fuzzed %s for %.0f s without a crash: %d fix-up calls, %d fetches" % (qg.__file__, seconds, COUNT[0],
                                                                                COUNT[1]))


if __name__ == "__main__":
    main()
