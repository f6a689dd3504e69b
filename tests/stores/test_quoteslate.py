import datetime
import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from korvane.mod.stock.utils.timestamper import DateTime
from vlquant.environment import Environment

T = datetime.datetime


class BarDict(object):
    def __init__(self, dt, bars):
        self.dt = dt
        self.bars = bars
        self.lookups = []

    def __getitem__(self, order_book_id):
        self.lookups.append(order_book_id)
        return self.bars[order_book_id]


class Source(object):
    """The engine's data source: get_offset_bars answers {"open": ..., "close": ...}
    named after the call, and records it."""

    def __init__(self):
        self.calls = []

    def get_offset_bars(self, order_book_id, ts, frequency, *n):
        self.calls.append((order_book_id, ts, frequency) + n)
        return {"open": ("open", ts, frequency) + n, "close": ("close", ts, frequency) + n}


def bar(**kw):
    values = dict(last=10.1, open=10.0, close=10.2, prev_close=9.9, settle=10.05, high_limit=10.89,
                  low_limit=8.91, datetime=T(2020, 1, 2, 10, 1), _data={"a1_p": 10.3, "b1_p": 10.0})
    values.update(kw)
    return SimpleNamespace(**values)


@pytest.fixture
def board():
    from korvane.mod.stock.data.quoteslate import StockPriceBoard

    def make(dt, frequency="1m", **bar_kw):
        env = Environment(SimpleNamespace(base=SimpleNamespace(frequency=frequency)))
        env.data_proxy = SimpleNamespace(_data_source=Source())
        b = StockPriceBoard()
        b._bar_dict = BarDict(dt, {"A": bar(**bar_kw)})
        return b, env.data_proxy._data_source

    yield make
    Environment.del_instance()


def ns(text):
    return pd.Timestamp(text).value


FIELDS = [("get_last_price", "last"), ("get_open_price", "open"), ("get_prev_close_price", "prev_close"),
          ("get_settle_price", "settle"), ("get_limit_up", "high_limit"), ("get_limit_down", "low_limit")]


def test_class_surface():
    from korvane.mod.stock.data.quoteslate import BarDictPriceBoard, StockPriceBoard
    assert StockPriceBoard.__bases__ == (BarDictPriceBoard,)
    assert [n for n in vars(StockPriceBoard) if n == "__init__" or not n.startswith("__")] == [
        "__init__", "get_last_price", "get_open_price", "get_next_open", "get_close_price", "get_prev_close_price",
        "get_settle_price", "is_exist_bar", "get_limit_up", "get_limit_down", "get_a1", "get_b1"]


def test_board_keeps_the_run_context_of_its_construction(board):
    b, _ = board(T(2020, 1, 2, 10, 1))
    assert b._env is Environment.get_instance() and vars(b).keys() >= {"_env"}
    with pytest.raises(TypeError):
        b.get_last_price()
    with pytest.raises(TypeError):
        b.is_exist_bar("A")


@pytest.mark.parametrize("method, field", FIELDS)
def test_field_getters(board, method, field):
    b, source = board(T(2020, 1, 2, 10, 1))
    assert getattr(b, method)("A") == getattr(bar(), field)
    assert getattr(b, method)(order_book_id="A") == getattr(bar(), field)
    b, source = board(T(2020, 1, 2, 10, 1), **{field: float("nan")})
    assert math.isnan(getattr(b, method)("A"))  # a stored NaN passes through
    assert source.calls == []


@pytest.mark.parametrize("method", [m for m, _ in FIELDS] + ["get_close_price", "get_next_open"])
def test_no_bar_time_gives_nan_without_lookups(board, method):
    b, source = board(None)
    assert getattr(b, method)("A") is np.nan
    assert b._bar_dict.lookups == [] and source.calls == []


@pytest.mark.parametrize("data, a1, b1", [
    ({"a1_p": 10.3, "b1_p": 10.5}, 10.3, 10.5),
    ({}, 0, 0),
    ({"a1_p": None, "b1_p": None}, 0, 0),
    ({"a1_p": float("nan"), "b1_p": np.float64("nan")}, 0, 0),
    ({"a1_p": 0.0, "b1_p": np.float32(9.5)}, 0.0, 9.5),
])
def test_best_quotes(board, data, a1, b1):
    b, _ = board(T(2020, 1, 2, 10, 1), _data=data)
    assert b.get_a1("A") == a1 and b.get_b1("A") == b1
    if a1 == 0 and not data.get("a1_p") == 0.0:
        assert type(b.get_a1("A")) is int


def test_best_quotes_before_the_first_bar(board):
    b, _ = board(None)
    assert b.get_a1("A") == 0 and b.get_b1("A") == 0 and type(b.get_b1("A")) is int
    assert b._bar_dict.lookups == []


@pytest.mark.parametrize("dt, frequency, expect", [
    (T(2020, 1, 2, 9, 31), "1m", 10.2),                                   # unnamed: the current close
    (DateTime(2020, 1, 2, 9, 31), "1m", 10.2),                            # bar_name None
    (DateTime(2020, 1, 2, 9, 25, bar_name="open_auction"), "1m", ("open", ns("2020-01-02 09:25"), "1d")),
    (DateTime(2020, 1, 2, 9, 25, bar_name="open_auction"), "1d", ("open", ns("2020-01-02 09:25"), "1d")),
    (DateTime(2020, 1, 2, 9, 31, bar_name="open_bar"), "1d", 10.2),       # open_bar outside minute runs
    (DateTime(2020, 1, 2, 9, 31, bar_name="open_bar"), "tick", 10.2),
    (DateTime(2020, 1, 2, 9, 31, bar_name="other"), "1m", 10.2),
    (DateTime(2020, 1, 2, 9, 31, bar_name="open_bar"), "1m", ("close", ns("2020-01-02 10:01"), "1m")),
])
def test_close_price(board, dt, frequency, expect):
    b, source = board(dt, frequency)
    assert b.get_close_price("A") == expect
    assert len(source.calls) == (0 if expect == 10.2 else 1)


@pytest.mark.parametrize("clock, ts", [
    ("09:25", "09:31"), ("09:30", "09:31"), ("09:31", "10:01"), ("09:59", "10:01"), ("10:00", "10:01"),
    ("10:30", "10:31"), ("11:30", "11:31"), ("13:00", "13:01"), ("14:57", "15:01"),
    ("23:59", "2020-01-03 00:01"), ("09:30:15", "09:31:15"), ("09:30:15.250000", "09:31:15.250000"),
])
def test_open_bar_time_moves_to_the_next_half_hour_mark(board, clock, ts):
    dt = pd.Timestamp("2020-01-02 " + clock).to_pydatetime()
    named = DateTime(dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second, dt.microsecond, bar_name="open_bar")
    b, source = board(named, "1m")
    b.get_close_price("A")
    expect = pd.Timestamp(ts if " " in ts else "2020-01-02 " + ts)
    assert source.calls == [("A", expect.value, "1m")]


@pytest.mark.parametrize("dt, frequency, call", [
    (DateTime(2020, 1, 2, 9, 25, bar_name="open_auction"), "1d", None),  # daily: the current open
    (T(2020, 1, 2, 15, 0), "1d", None),
    (T(2020, 1, 2, 10, 1), "1m", ("A", ns("2020-01-02 10:01"), "1m", 1)),
    (DateTime(2020, 1, 2, 9, 31, bar_name="open_bar"), "1m", ("A", ns("2020-01-02 09:31"), "1m", 1)),
    (DateTime(2020, 1, 2, 9, 25, bar_name="open_auction"), "1m", ("A", ns("2020-01-02 09:25"), "1d")),
    (T(2020, 1, 2, 10, 1, 3), "tick", ("A", ns("2020-01-02 10:01:03"), "tick", 1)),
    (T(2020, 1, 2, 10, 1), "5m", ("A", ns("2020-01-02 10:01"), "5m", 1)),
])
def test_next_open(board, dt, frequency, call):
    b, source = board(dt, frequency)
    got = b.get_next_open("A")
    if call is None:
        assert got == 10.0 and source.calls == []
    else:
        assert source.calls == [call] and got == ("open",) + call[1:]


def test_next_open_in_daily_runs_goes_through_the_instance(board):
    from korvane.mod.stock.data.quoteslate import StockPriceBoard

    class Board(StockPriceBoard):
        def get_open_price(self, order_book_id):
            return "overridden " + order_book_id

    board(T(2020, 1, 2), "1d")
    b = Board()
    b._bar_dict = BarDict(T(2020, 1, 2), {"A": bar()})
    assert b.get_next_open("A") == "overridden A"


def test_data_source_failures_reach_the_caller(board):
    b, source = board(DateTime(2020, 1, 2, 9, 25, bar_name="open_auction"), "1m")
    source.get_offset_bars = lambda *a: {"close": 1.0}
    with pytest.raises(KeyError):
        b.get_close_price("A")
    with pytest.raises(KeyError):
        b.get_next_open("A")
    b._bar_dict = BarDict(T(2020, 1, 2), {})
    with pytest.raises(KeyError):
        b.get_last_price("A")


@pytest.mark.parametrize("dt, bar_time, frequency, expect", [
    (DateTime(2020, 1, 2, 10, 1), None, "1m", True),                    # a bar name, even None
    (DateTime(2020, 1, 2, 10, 1, bar_name="open_bar"), T(2019, 1, 1), "1d", True),
    (T(2020, 1, 2, 10, 1), T(2020, 1, 2, 10, 1), "1m", True),
    (T(2020, 1, 2, 10, 1), T(2020, 1, 2, 10, 0), "1m", False),
    (T(2020, 1, 2, 15, 0), T(2020, 1, 2), "1d", True),
    (T(2020, 1, 2, 15, 0, 30), T(2020, 1, 2), "1d", False),             # seconds are not cleared
    (T(2020, 1, 2, 15, 0), T(2020, 1, 3), "1d", False),
    (T(2020, 1, 2, 15, 0), None, "1d", False),
    (T(2020, 1, 2, 15, 0), None, "tick", True),
    (None, T(2020, 1, 2), "tick", True),
    (None, T(2020, 1, 2), "1m", False),
    (None, T(2020, 1, 2), "1d", False),
])
def test_is_exist_bar(board, dt, bar_time, frequency, expect):
    b, _ = board(dt, datetime=bar_time)
    got = b.is_exist_bar("A", frequency)
    assert got is expect
    looked = not (hasattr(dt, "bar_name") or frequency == "tick")
    assert b._bar_dict.lookups == (["A"] if looked else [])
