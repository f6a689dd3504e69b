"""Fuzz run of the research API and the trade-day utilities (not part of CI).

Hypothesis drives the C++ of dayroster and labcalls with arbitrary calendars
(any texts, in order or not, repeated or not), date-like objects whose
strftime gives any text, counts of any size, steps, field lists, symbols and
file contents. Invariants: every trade-day answer equals the steps done the
long way (append the text, sort, index, slice without wrapping around), and
the research functions answer or raise ordinary Python errors only. Meant for
a build under AddressSanitizer:

    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \\
        ASAN_OPTIONS=detect_leaks=0 \\
        python bench/fuzz_research.py [seconds]
"""
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host")]

import pandas as pd  # noqa: E402
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

import korvane.mod.stock.data.fast_data_source as fds  # noqa: E402

fds.load(trade_days=pd.bdate_range("2019-12-02", "2020-02-28"))

from korvane.mod.velto.modules.qrcelery_utils import dayroster as dr  # noqa: E402
from korvane.mod.velto.research import labcalls as lc  # noqa: E402


class Day(object):
    def __init__(self, text):
        self.text = text

    def strftime(self, fmt):
        return self.text


def literal_count(days, s, count):
    days = list(days)
    offset = 1 if count < 0 else 0
    if s not in days:
        days.append(s)
        offset += (count > 0) - (count < 0)
    days = sorted(days)
    ix = days.index(s) + offset
    return days[ix:ix + count] if count >= 0 else days[max(ix + count, 0):ix]


def literal_range(days, s, e):
    days = list(days)
    soff, eoff = 0, 1
    if s not in days:
        days.append(s)
        soff = 1
    if e not in days:
        days.append(e)
        eoff = 0
    days = sorted(days)
    return days[days.index(s) + soff:days.index(e) + eoff]


def literal_last(days, s):
    """The day before s; on or before the first day, the first day (no wrap)."""
    first = sorted(days)[0]
    days = list(days)
    if s not in days:
        days.append(s)
    days = sorted(days)
    ix = days.index(s)
    return days[ix - 1] if ix > 0 else first


texts = st.text(max_size=12)
SETTINGS = settings(deadline=None, suppress_health_check=list(HealthCheck), database=None)


class TextCalendar(object):
    """A calendar object whose strftime gives the fuzzed texts."""

    def __init__(self, items):
        self.items = items

    def strftime(self, fmt):
        return list(self.items)


@SETTINGS
@given(st.lists(texts, max_size=40), texts, texts, st.integers(-2 ** 70, 2 ** 70) | st.integers(-50, 50))
def check_texts(items, s, e, count):
    dr.Market_Calendar_API["FUND"] = lambda: TextCalendar(items)
    dr.getAllTradeDays.__wrapped__.cache_clear()
    assert dr.getAllTradeDays("FUND") == items
    assert dr.getDateCount(Day(s), count, "FUND") == literal_count(items, s, count)
    assert dr.getDateRange(Day(s), Day(e), "FUND") == literal_range(items, s, e)
    assert dr.judgeTradeDay(Day(s), "FUND") is (s in items)
    if items:
        assert dr.getLastTradeDay(Day(s), "FUND") == literal_last(items, s)
    else:
        try:
            dr.getLastTradeDay(Day(s), "FUND")
            raise AssertionError("an empty calendar has no last trade day")
        except IndexError:
            pass


@SETTINGS
@given(st.lists(st.datetimes(min_value=pd.Timestamp("1700-01-01").to_pydatetime(),
                             max_value=pd.Timestamp("2250-01-01").to_pydatetime()), max_size=30),
       st.datetimes(min_value=pd.Timestamp("1690-01-01").to_pydatetime()), st.booleans())
def check_raw(days, moment, ordered):
    index = pd.DatetimeIndex(sorted(days) if ordered else days)
    dr.Market_Calendar_API["FUND"] = lambda: index
    dr.getRawTradeDays.__wrapped__.cache_clear()
    for fn, side in ((dr.next_trade_day, "right"), (dr.prev_trade_day, "left")):
        try:
            k = index.searchsorted(moment, side=side)
            want = index[k if side == "right" else max(k - 1, 0)]
        except Exception as exc:
            want = type(exc)
        try:
            got = fn(moment, "FUND")
        except Exception as exc:
            got = type(exc)
        assert got == want or (isinstance(want, type) and got is want), (got, want)


@SETTINGS
@given(st.text(max_size=8), st.one_of(st.none(), st.lists(st.sampled_from(["open", "close", "x", "volume"]))),
       st.integers(-3, 300), st.one_of(st.none(), st.text(max_size=10)))
def check_price(fre_step, fields, bar_count, start):
    try:
        lc.get_price("000001.XSHE", start_date=start, end_date="20200201", fre_step=fre_step, fields=fields,
                     bar_count=bar_count)
    except Exception:
        pass


@SETTINGS
@given(st.text(max_size=20), st.one_of(st.none(), st.text(max_size=4)))
def check_symbol(symbol, ty):
    try:
        lc.normalize_symbol(symbol, ty)
    except ValueError:
        pass


@SETTINGS
@given(st.one_of(st.text(), st.binary(), st.integers(), st.none(), st.lists(st.integers(0, 255))), st.booleans())
def check_write(content, append):
    path = os.path.join(DIR, "f")
    try:
        n = lc.write_file(path, content, append)
    except TypeError:
        assert not isinstance(content, (str, bytes))
        return
    except UnicodeEncodeError:
        return
    assert n == len(content.encode("utf-8") if isinstance(content, str) else content)


DIR = tempfile.mkdtemp()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    stop = time.time() + seconds
    rounds = 0
    while time.time() < stop:
        for check in (check_texts, check_raw, check_price, check_symbol, check_write):
            check()
        rounds += 1
    print("fuzz rounds:", rounds)


if __name__ == "__main__":
    main()
