import datetime

import numpy as np
import pandas as pd
import pytest

SECOND = 10 ** 9
DAY0 = pd.Timestamp("2024-03-04 09:30:00")
TIMES = [(DAY0 + pd.Timedelta(seconds=3 * i)).value for i in range(10)]


@pytest.fixture
def ticks(vb, store):
    from korvane.mod.stock.data import candlestore
    tables = vb.VlBcolz("tick")
    rows = np.zeros((len(TIMES), 53))
    rows[:, 0] = TIMES
    rows[:, 1:] = np.arange(len(TIMES))[:, None] + np.arange(1, 53) / 100.0
    tables.create("000001.XSHE", rows)
    instruments = {"000001.XSHE": object()}
    s = candlestore.StockTickBcolzStore("tick", instruments)
    assert s.instrument_dict is instruments and not hasattr(s, "fre")
    return s


def test_by_range_inclusive_with_all_fields(ticks):
    df = ticks.get_ticks("000001.XSHE", TIMES[2], pd.Timestamp(TIMES[5]))
    assert list(df.columns) == ticks.fields and len(ticks.fields) == 53
    assert df["trade_date"].dtype == np.dtype("datetime64[ns]")
    assert list(df["trade_date"]) == [pd.Timestamp(t) for t in TIMES[2:6]]
    assert list(df["open"]) == [i + 0.02 for i in range(2, 6)]


@pytest.mark.parametrize("start, end", [
    ("2024-03-04 09:30:06", "2024-03-04 09:30:15"),
    (datetime.datetime(2024, 3, 4, 9, 30, 6), datetime.datetime(2024, 3, 4, 9, 30, 15)),
    (pd.Timestamp("2024-03-04 09:30:06"), pd.Timestamp("2024-03-04 09:30:15")),
    (TIMES[2], TIMES[5]),
])
def test_time_forms(ticks, start, end):
    df = ticks.get_ticks("000001.XSHE", start, end, ["current"])
    assert list(df["trade_date"]) == [pd.Timestamp(t) for t in TIMES[2:6]]


def test_by_count_ignores_start(ticks):
    df = ticks.get_ticks("000001.XSHE", None, TIMES[7], ["current"], bar_count=5)
    assert list(df["trade_date"]) == [pd.Timestamp(t) for t in TIMES[3:8]]
    assert list(df.columns) == ["trade_date", "current"]
    # a start that pandas could not read is never converted
    assert len(ticks.get_ticks("000001.XSHE", object(), TIMES[9], None, 3)) == 3


@pytest.mark.parametrize("bar_count", [0, None])
def test_falsy_count_reads_the_range(ticks, bar_count):
    df = ticks.get_ticks("000001.XSHE", TIMES[8], TIMES[9], bar_count=bar_count)
    assert len(df) == 2


@pytest.mark.parametrize("fields, columns", [
    (["open", "current"], ["trade_date", "open", "current"]),
    (["current", "trade_date"], ["current", "trade_date"]),
    (["trade_date"], ["trade_date"]),
    (("trade_date", "a1_p"), ["trade_date", "a1_p"]),  # a tuple holding trade_date is kept as given
])
def test_field_order(ticks, fields, columns):
    given = fields if isinstance(fields, tuple) else list(fields)
    df = ticks.get_ticks("000001.XSHE", TIMES[0], TIMES[1], given)
    assert list(df.columns) == columns
    assert df["trade_date"].dtype == np.dtype("datetime64[ns]")
    assert given == fields  # the caller's list is unchanged


def test_store_fields_unchanged_when_trade_date_is_missing(vb, store, monkeypatch):
    from korvane.mod.stock.data import candlestore
    s = candlestore.StockTickBcolzStore("tick", {})
    s.fields = ["current", "volume"]
    own = s.fields
    seen = []
    monkeypatch.setattr(s, "date_range_bars", lambda i, f, a, b: seen.append(f) or {
        "trade_date": np.array([TIMES[0]]), "current": np.array([1.0]), "volume": np.array([2.0])})
    df = s.get_ticks("X", TIMES[0], TIMES[1])
    assert s.fields is own and own == ["current", "volume"]
    assert seen[0] == ["trade_date", "current", "volume"] and seen[0] is not own
    assert list(df.columns) == ["trade_date", "current", "volume"]


def test_tuple_without_trade_date_fails(ticks):
    with pytest.raises(TypeError):
        ticks.get_ticks("000001.XSHE", TIMES[0], TIMES[1], ("open",))


def test_unknown_symbol_and_empty_range(ticks):
    for df in (ticks.get_ticks("600000.XSHG", TIMES[0], TIMES[9], ["open"]),
               ticks.get_ticks("000001.XSHE", TIMES[9] + SECOND, TIMES[9] + 2 * SECOND, ["open"])):
        assert len(df) == 0 and list(df.columns) == ["trade_date", "open"]
        assert df["trade_date"].dtype == np.dtype("datetime64[ns]")


def test_bad_end_reaches_the_caller(ticks):
    with pytest.raises(ValueError):
        ticks.get_ticks("000001.XSHE", TIMES[0], "not a time")
