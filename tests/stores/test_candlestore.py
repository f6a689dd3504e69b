import datetime

import numpy as np
import pandas as pd
import pytest

from korvane.mod.stock.model import Instrument

DAY = 86400 * 10 ** 9
SECOND = 10 ** 9


@pytest.fixture
def cs():
    from korvane.mod.stock.data import candlestore
    return candlestore


def midnight():
    return pd.Timestamp.now().normalize()


def instrument(order_book_id, type_text):
    return Instrument({"order_book_id": order_book_id, "type": type_text, "symbol_hq": order_book_id,
                       "listed_date": "2000-01-01", "de_listed_date": "2999-12-31"})


def rows_at(times, width):
    rows = np.zeros((len(times), width))
    rows[:, 0] = times
    rows[:, 1:] = np.arange(1, width)  # column i holds i
    return rows


class Fetch(object):
    """Stands in for the quotation fetch in the module's globals: records
    each call and appends one row of 7s to the held rows."""

    def __init__(self):
        self.calls = []

    def __call__(self, instrument, start_date, end_date, last_data, fre, fields):
        self.calls.append(dict(instrument=instrument, start=start_date, end=end_date, last_data=last_data,
                               fre=fre, fields=fields, fields_copy=list(fields)))
        return np.concatenate([last_data, np.full((1, last_data.shape[1]), 7.0)])


@pytest.fixture
def fetch(cs, monkeypatch):
    f = Fetch()
    monkeypatch.setattr(cs, "quotation_get_remote", f)
    return f


@pytest.fixture
def table(vb, store):
    """table(kind, symbol, times): a real table of that kind with rows at those times."""
    def make(kind, symbol, times):
        tables = vb.VlBcolz(kind)
        tables.create(symbol, rows_at(times, len(tables.fields)))
        return tables
    return make


def fmt(ts):
    return ts.strftime("%Y%m%d %H:%M:%S")


@pytest.mark.parametrize("bar_type, fre", [("daily", "1d"), ("minute", "1m"), ("daily_futures", "1d"),
                                           ("minute_futures", "1m"), ("daily_fund", "1d"), ("tick", "1m")])
def test_frequency_from_the_bar_type(cs, store, bar_type, fre):
    instruments = {}
    s = cs.StockBarBcolzStore(bar_type, instruments)
    assert s.fre == fre and s.instrument_dict is instruments
    assert s.fields == s._tables.fields and isinstance(s, cs.BarBcolzStore)


def test_class_surface(cs):
    cls = cs.StockBarBcolzStore
    assert cls.__doc__ == "行情数据通用读取方式，缓存方式为硬盘"
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "get_bars", "get_real_bars"]
    with pytest.raises(TypeError):
        cls("daily", {}).get_real_bars("A", None, 0)


def test_held_bars_only_before_today(cs, store, table, fetch):
    today = midnight()
    times = [(today - pd.Timedelta(days=d)).value for d in (3, 2, 1)]
    table("daily", "000001.XSHE", times)
    s = cs.StockBarBcolzStore("daily", {"000001.XSHE": instrument("000001.XSHE", "stock")})
    got = s.get_bars("000001.XSHE", today.value - 1)
    np.testing.assert_array_equal(got, rows_at(times, 17))
    assert fetch.calls == []
    # dt does not cut the held bars
    assert len(s.get_bars("000001.XSHE", times[0])) == 3


@pytest.mark.parametrize("case, last_offset, dt_offset, fetched", [
    ("dt one ns before midnight, empty store", None, -1, False),
    ("held bar exactly at midnight", 0, 10 * 3600 * SECOND, False),
    ("held bar at midnight, dt at midnight", 0, 0, False),
    ("held bar one ns before midnight", -1, 10 * 3600 * SECOND, True),
    ("held bars end yesterday, dt at midnight", -DAY, 0, True),
    ("held bar later today", 9 * 3600 * SECOND, 10 * 3600 * SECOND, False),
    ("empty store, dt today", None, 10 * 3600 * SECOND, True),
])
def test_when_the_top_up_fetches(cs, store, fetch, case, last_offset, dt_offset, fetched):
    # int64 held bars, so that one nanosecond is seen
    today = midnight().value
    held = np.zeros((0 if last_offset is None else 2, 17), dtype=np.int64)
    if last_offset is not None:
        held[:, 0] = [today - 2 * DAY, today + last_offset]

    class Held(cs.StockBarBcolzStore):
        def _get_bars_base(self, order_book_id):
            return held

    s = Held("daily", {"A": instrument("A", "stock")})
    got = s.get_bars("A", today + dt_offset)
    assert len(fetch.calls) == (1 if fetched else 0), case
    assert len(got) == len(held) + (1 if fetched else 0)
    if not fetched:
        assert got is held


@pytest.mark.parametrize("last_offset, fetched", [(0, False), (-SECOND, True), (-DAY, True), (3600 * SECOND, False)])
def test_top_up_on_real_tables(cs, table, fetch, last_offset, fetched):
    today = midnight().value
    table("daily", "A", [today - 2 * DAY, today + last_offset])
    s = cs.StockBarBcolzStore("daily", {"A": instrument("A", "stock")})
    got = s.get_bars("A", today + 10 * 3600 * SECOND)
    assert len(fetch.calls) == int(fetched) and len(got) == 2 + int(fetched)


def test_unknown_instrument_is_not_fetched(cs, store, table, fetch):
    today = midnight().value
    table("daily", "A", [today - DAY])
    s = cs.StockBarBcolzStore("daily", {})
    got = s.get_bars("A", today + 3600 * SECOND)
    assert fetch.calls == [] and len(got) == 1
    held = s._get_bars_base("A")
    assert s.get_real_bars("A", held, today, midnight()) is held


def test_empty_store_stock_fetch_window(cs, store, fetch):
    today = midnight()
    inst = instrument("A", "stock")
    s = cs.StockBarBcolzStore("minute", {"A": inst})
    got = s.get_bars("A", (today + pd.Timedelta(hours=10)).value)
    (call,) = fetch.calls
    assert call["instrument"] is inst and call["fre"] == "1m" and call["fields"] is s.fields
    assert call["last_data"].shape == (0, 10)
    assert call["start"] == fmt(today + pd.Timedelta(hours=9, minutes=30))
    assert call["end"] == fmt(today + pd.Timedelta(hours=10))
    assert got.shape == (1, 10)


@pytest.mark.parametrize("kind, type_text, last_held, start", [
    ("minute_futures", "futures", lambda t: t - pd.Timedelta(hours=9), lambda t: t - pd.Timedelta(hours=8, seconds=3599)),
    ("minute_futures", "commodity_futures", lambda t: t - pd.Timedelta(days=3), lambda t: t - pd.Timedelta(days=1)),
    ("minute_futures", "bond_futures", None, lambda t: t - pd.Timedelta(days=1)),
    ("daily_futures", "futures", lambda t: t - pd.Timedelta(days=1), lambda t: t),
    ("daily_futures", "commodity_futures", None, lambda t: t),
    ("daily", "stock", lambda t: t - pd.Timedelta(days=1), lambda t: t + pd.Timedelta(hours=9, minutes=30)),
    ("minute", "etf", lambda t: t - pd.Timedelta(hours=9), lambda t: t + pd.Timedelta(hours=9, minutes=30)),
    ("minute_option", "option", None, lambda t: t + pd.Timedelta(hours=9, minutes=30)),
    ("daily_fund", "fund", lambda t: t - pd.Timedelta(days=5), lambda t: t + pd.Timedelta(hours=9, minutes=30)),
])
def test_fetch_start_by_kind(cs, store, table, fetch, kind, type_text, last_held, start):
    today = midnight()
    if last_held is not None:
        table(kind, "X", [last_held(today).value])
    s = cs.StockBarBcolzStore(kind, {"X": instrument("X", type_text)})
    end = today + pd.Timedelta(hours=14, minutes=1)
    s.get_bars("X", end.value)
    (call,) = fetch.calls
    assert call["start"] == fmt(start(today)) and call["end"] == fmt(end)
    assert call["fre"] == ("1d" if kind.startswith("daily") else "1m")


def test_futures_night_session_start(cs, fetch):
    # held bars ending yesterday 15:00:00: the fetch starts one second later
    today = midnight()
    last = (today - pd.Timedelta(hours=9)).value  # yesterday 15:00
    s = cs.StockBarBcolzStore("minute_futures", {"IF": instrument("IF", "futures")})
    held = rows_at([last - 60 * SECOND, last], 11)
    out = s.get_real_bars("IF", held, (today + pd.Timedelta(hours=9, minutes=1)).value, today)
    assert fetch.calls[0]["start"] == fmt(today - pd.Timedelta(hours=8, minutes=59, seconds=59))
    assert fetch.calls[0]["last_data"] is held and len(out) == 3


def test_get_real_bars_end_accepts_text_and_timestamps(cs, fetch):
    today = midnight()
    s = cs.StockBarBcolzStore("daily", {"A": instrument("A", "stock")})
    held = np.empty((0, 17))
    for end in [str(today + pd.Timedelta(hours=11)), today + pd.Timedelta(hours=11),
                (today + pd.Timedelta(hours=11)).to_pydatetime()]:
        s.get_real_bars("A", held, end, today)
    assert {c["end"] for c in fetch.calls} == {fmt(today + pd.Timedelta(hours=11))}


@pytest.mark.parametrize("fields, columns", [
    (None, list(range(17))),
    ([], list(range(17))),
    (["close"], [4]),
    (["trade_date", "close", "open"], [0, 4, 1]),
    (["is_st", "trade_date"], [16, 0]),
])
def test_fields_slicing(cs, store, table, fetch, fields, columns):
    today = midnight()
    table("daily", "A", [(today - pd.Timedelta(days=2)).value, (today - pd.Timedelta(days=1)).value])
    s = cs.StockBarBcolzStore("daily", {"A": instrument("A", "stock")})
    given = None if fields is None else list(fields)
    held = s.get_bars("A", today.value - 1)
    got = s.get_bars("A", today.value - 1, given)
    np.testing.assert_array_equal(got, held[:, columns])
    assert given == fields  # the caller's list is unchanged
    topped = s.get_bars("A", today.value + 3600 * SECOND, given)
    assert topped.shape == (3, len(columns)) and given == fields
    assert fetch.calls[-1]["fields"] is s.fields and s.fields == s._tables.fields


def test_failing_store_and_type_errors_reach_the_caller(cs, store, fetch):
    s = cs.StockBarBcolzStore("daily", {"A": instrument("A", "no-such-type")})
    with pytest.raises(NotImplementedError):
        s.get_bars("A", midnight().value + SECOND)
    assert fetch.calls == []


def test_the_fetch_is_read_from_the_module_at_each_call(cs, store, monkeypatch):
    from korvane.mod.stock.data import quotegate
    assert cs.quotation_get_remote is quotegate.quotation_get_remote
    monkeypatch.delattr(cs, "quotation_get_remote")
    s = cs.StockBarBcolzStore("daily", {"A": instrument("A", "stock")})
    assert len(s.get_bars("A", midnight().value - 1)) == 0
    with pytest.raises(NameError):
        s.get_bars("A", midnight().value)


T = datetime.datetime


@pytest.mark.parametrize("now, expect", [
    (T(2024, 3, 4, 0, 0), T(2024, 3, 3, 15, 0)),
    (T(2024, 3, 4, 9, 30, 59), T(2024, 3, 3, 15, 0, 59)),
    (T(2024, 3, 4, 9, 31), T(2024, 3, 4, 9, 31)),
    (T(2024, 3, 4, 10, 15, 5), T(2024, 3, 4, 10, 15, 5)),
    (T(2024, 3, 4, 11, 30, 59), T(2024, 3, 4, 11, 30, 59)),
    (T(2024, 3, 4, 11, 31), T(2024, 3, 4, 11, 30)),
    (T(2024, 3, 4, 13, 0, 59), T(2024, 3, 4, 11, 30, 59)),
    (T(2024, 3, 4, 13, 1), T(2024, 3, 4, 13, 1)),
    (T(2024, 3, 4, 15, 0), T(2024, 3, 4, 15, 0)),
    (T(2024, 3, 4, 15, 1), T(2024, 3, 4, 15, 0)),
    (T(2024, 3, 4, 23, 59, 1, 5), T(2024, 3, 4, 15, 0, 1, 5)),
    (T(2024, 3, 1, 9, 0), T(2024, 2, 29, 15, 0)),  # plain date arithmetic, leap day
])
def test_last_valid_stock_minute(cs, now, expect):
    assert cs.get_valid_stock_date(now) == expect
    got = cs.get_valid_stock_date(pd.Timestamp(now))
    assert isinstance(got, pd.Timestamp) and got == pd.Timestamp(expect)


@pytest.mark.parametrize("now, expect", [
    (T(2024, 3, 4, 0, 30), T(2024, 3, 4, 2, 0)),
    (T(2024, 3, 4, 1, 59), T(2024, 3, 4, 2, 0)),
    (T(2024, 3, 4, 2, 0), T(2024, 3, 4, 2, 0)),
    (T(2024, 3, 4, 9, 0, 30), T(2024, 3, 4, 2, 0, 30)),
    (T(2024, 3, 4, 9, 1), T(2024, 3, 4, 9, 1)),
    (T(2024, 3, 4, 10, 14, 59), T(2024, 3, 4, 10, 14, 59)),
    (T(2024, 3, 4, 10, 15), T(2024, 3, 4, 10, 14)),
    (T(2024, 3, 4, 10, 29), T(2024, 3, 4, 10, 14)),
    (T(2024, 3, 4, 10, 30), T(2024, 3, 4, 10, 30)),
    (T(2024, 3, 4, 11, 31), T(2024, 3, 4, 11, 30)),
    (T(2024, 3, 4, 13, 1), T(2024, 3, 4, 13, 1)),
    (T(2024, 3, 4, 15, 0), T(2024, 3, 4, 15, 0)),
    (T(2024, 3, 4, 20, 59), T(2024, 3, 4, 15, 0)),
    (T(2024, 3, 4, 21, 0, 30), T(2024, 3, 4, 15, 0, 30)),
    (T(2024, 3, 4, 21, 1), T(2024, 3, 4, 21, 1)),
    (T(2024, 12, 31, 23, 59), T(2024, 12, 31, 23, 59)),
])
def test_last_valid_futures_minute(cs, now, expect):
    assert cs.get_valid_future_date(now) == expect
    assert cs.get_valid_future_date(pd.Timestamp(now)) == pd.Timestamp(expect)
