"""Securities, instruments, the symbol filter, trade days and futures
contracts, all answered by the research data proxy."""
import datetime

import pandas as pd
import pytest

from korvane.mod.stock.model import Instrument

T = pd.Timestamp
STOCKS = ["300001.XSHE", "000001.XSHE", "600000.XSHG", "000002.XSHE"]
FUNDS = ["150001.XSHE", "150002.XSHE", "150003.XSHE", "160105.XSHE", "510050.XSHG"]


def ids(frame):
    return list(frame.index)


# ------------------------------------------------------------ get_all_securities

@pytest.mark.parametrize("date, present, absent", [
    ("2020-01-03", ["000002.XSHE"], ["600000.XSHG"]),           # delisted on the date: still in
    ("2020-01-06 15:00", ["600000.XSHG"], ["000002.XSHE"]),     # listed on the date: in
    ("2020-01-05", [], ["600000.XSHG", "000002.XSHE"]),         # listed the day after: out
    (datetime.date(2020, 1, 6), ["600000.XSHG"], []),
])
def test_listed_on_or_before_and_delisted_on_or_after_the_date(lc, store, date, present, absent):
    got = ids(lc.get_all_securities("stock", date))
    assert all(p in got for p in present) and not any(a in got for a in absent)


def test_the_table_is_indexed_by_symbol_with_the_records_fields(lc, store):
    table = lc.get_all_securities("stock", "2020-01-06")
    assert table.index.name == "symbol"
    assert ids(table) == ["300001.XSHE", "000001.XSHE", "600000.XSHG"]
    assert list(table.columns) == ["type", "symbol_hq", "start_date", "end_date"]
    assert table.loc["600000.XSHG", "start_date"] == T("2020-01-06")


@pytest.mark.parametrize("ty, expected", [
    ("", 12),             # every type: all but 000002.XSHE, IF2001 and IC2001
    (None, 12),
    ("etf", ["510050.XSHG"]),
    ("fjb", ["150002.XSHE", "150003.XSHE"]),
])
def test_type_filter(lc, store, ty, expected):
    table = lc.get_all_securities(ty, "2020-01-20")
    if isinstance(expected, list):
        assert ids(table) == expected
    else:
        assert len(table) == expected
        assert set(table["type"]) == {"stock", "etf", "lof", "fja", "fjb", "futures", "index", "ota"}


def test_no_instrument_of_the_type_gives_an_empty_frame_indexed_by_symbol(lc, store):
    table = lc.get_all_securities("bond", "2020-01-06")
    assert isinstance(table, pd.DataFrame) and len(table) == 0 and table.index.name == "symbol"


def test_no_instrument_at_the_date_keeps_the_columns(lc, store):
    table = lc.get_all_securities("stock", "1980-01-01")
    assert len(table) == 0 and table.index.name == "symbol" and "start_date" in table.columns


def test_default_date_outside_a_run_is_the_trade_day_before_now(lc, store):
    # The calendar ends on 2020-01-23, before today: that day is the default.
    assert ids(lc.get_all_securities("futures")) == ["IF2003", "IF2002"]


def test_default_date_in_a_run_is_the_trade_day_before_its_trading_time(lc, store, run_env):
    run_env.trading_dt = datetime.datetime(2020, 1, 6, 10, 0)
    assert ids(lc.get_all_securities("stock")) == ["300001.XSHE", "000001.XSHE", "000002.XSHE"]


def test_an_unreadable_date_raises(lc, store, monkeypatch):
    with pytest.raises(ValueError):
        lc.get_all_securities("stock", "2020-02-30")


# ------------------------------------------------------------ normalize_symbol, get_security_info

@pytest.mark.parametrize("symbol, ty, expected", [
    ("000001", None, "000001.XSHE"),          # not the ota fund 000001.OF nor the index 000001.XSHG
    ("000001.XSHG", None, "000001.XSHE"),     # the suffix is dropped before matching
    ("0001", None, "000001.XSHE"),            # the smallest id containing the code
    ("300001.SZ", None, "300001.XSHE"),
    ("000001", "index", "000001.XSHG"),
    ("000001", "ota", "000001.OF"),
    ("IF2001", None, "IF2001"),               # futures are no candidates: unchanged
    ("IF2001", "futures", "IF2001"),
    ("sh600000", None, "sh600000"),           # letters stay part of the code: no match
    ("999999", None, "999999"),
])
def test_normalize_symbol(lc, store, symbol, ty, expected):
    assert lc.normalize_symbol(symbol, ty) == expected


def test_normalize_symbol_without_a_code_raises(lc, store):
    with pytest.raises(ValueError, match="abc"):
        lc.normalize_symbol("abc")


def test_security_info_is_the_proxys_record(lc, store):
    info = lc.get_security_info("600000.XSHG")
    assert isinstance(info, Instrument)
    assert (info.symbol, info.type, info.start_date, info.symbol_hq) == ("600000.XSHG", "stock", T("2020-01-06"),
                                                                        "600000")
    assert lc.get_security_info("999999.XSHE") is None


# ------------------------------------------------------------ get_all_symbol_filter

def test_symbol_filter_passes_lists_and_other_texts_unchanged(lc, store):
    wanted = ["000001.XSHE"]
    assert lc.get_all_symbol_filter("20200106", wanted) is wanted
    assert lc.get_all_symbol_filter("20200106", "000001.SZ") == "000001.SZ"
    assert lc.get_all_symbol_filter(date="20200106") == ["300001.XSHE", "000001.XSHE", "600000.XSHG"]


@pytest.mark.parametrize("name, date, expected", [
    (" Stock ", "20200103", ["300001.XSHE", "000001.XSHE", "000002.XSHE"]),
    ("STOCK", "20200106", ["300001.XSHE", "000001.XSHE", "600000.XSHG"]),
    ("fund", "20200106", FUNDS),
    ("etf", "20200106", ["510050.XSHG"]),
    ("futures", "20200106", ["IF2001", "IF2002", "IC2001"]),
    ("futures", "20990101", ["IF2003", "IF2002"]),              # after now: the trade day before now
    ("futures", None, ["IF2003", "IF2002"]),                     # None: get_all_securities' default date
])
def test_symbol_filter_expands_type_names(lc, store, name, date, expected):
    assert lc.get_all_symbol_filter(date, name) == expected


def test_symbol_filter_of_something_else_fails_on_lower_casing(lc, store):
    with pytest.raises(AttributeError):
        lc.get_all_symbol_filter("20200106", 5)


# ------------------------------------------------------------ trade days

def test_all_trade_days_is_the_proxys_calendar_itself(lc, store):
    assert lc.get_all_trade_days() is store["trade_days"] is lc.default_data_proxy.all_execution_days


def days(*texts):
    return [T(t) for t in texts]


@pytest.mark.parametrize("kwargs, expected", [
    (dict(start_date="2020-01-01", end_date="2020-01-10"),
     days("2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08", "2020-01-09", "2020-01-10")),
    (dict(start_date="2020-01-02", end_date="2020-01-06"), days("2020-01-02", "2020-01-03", "2020-01-06")),
    (dict(start_date="2020-01-01"), []),                                   # ends at the default 2018-01-01
    (dict(start_date="2020-01-01", end_date=None, count=5),
     days("2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07", "2020-01-08")),
    (dict(start_date="2020-01-21", end_date=None, count=5), days("2020-01-21", "2020-01-22", "2020-01-23")),
    (dict(start_date="2019-01-01", end_date=None, count=2), days("2019-12-23", "2019-12-24")),
    (dict(end_date="2020-01-05", count=3), days("2019-12-31", "2020-01-02", "2020-01-03")),
    (dict(end_date="2020-01-06", count=2), days("2020-01-03", "2020-01-06")),
    (dict(end_date="2019-12-26", count=100), days("2019-12-23", "2019-12-24", "2019-12-25", "2019-12-26")),
    (dict(start_date="2020-01-06", end_date="2020-01-07", count=1), days("2020-01-06", "2020-01-07")),
])
def test_get_trade_days(lc, store, kwargs, expected):
    got = lc.get_trade_days(**kwargs)
    assert isinstance(got, pd.DatetimeIndex)
    assert list(got) == expected


@pytest.mark.parametrize("kwargs", [dict(end_date=None), dict(count=0, end_date=None), dict(end_date="", count=0),
                                    dict(end_date=None, count=3)])
def test_get_trade_days_without_a_form_is_none(lc, store, kwargs):
    assert lc.get_trade_days(**kwargs) is None


def test_a_count_alone_counts_back_from_2018_which_lies_before_this_calendar(lc, store):
    # The proxy finds no trading day at or before 2018-01-01; its error passes.
    assert lc.get_last_trade_day("2018-01-01") is None
    with pytest.raises(IndexError):
        lc.get_trade_days(count=3)


@pytest.mark.parametrize("args, expected", [
    ((), "2020-01-23"),                              # before today
    (("2020-01-06",), "2020-01-03"),
    (("2020-01-06 14:00",), "2020-01-03"),
    (("2020-01-06", 1), "2020-01-07"),
    (("2020-01-06", 1, 0), "2020-01-06"),
    (("2020-01-06", -1, 0), "2020-01-06"),
    (("2020-01-06", -2), "2020-01-02"),
    (("2020-01-01",), "2019-12-31"),                 # a holiday: the nearest earlier day
    (("2020-01-01", 1), "2020-01-02"),               # ... the nearest later one
    (("2020-01-01", 2), "2020-01-03"),
    (("2020-01-01", -2, 5), "2019-12-30"),           # the match offset only counts on a trading day
    (("2019-12-23",), None),                         # beyond the first day
    (("2020-01-23", 1), None),                       # beyond the last
    (("2020-01-22", 0, 3), None),
])
def test_get_last_trade_day(lc, store, args, expected):
    got = lc.get_last_trade_day(*args)
    assert got == (None if expected is None else T(expected))


def test_get_last_trade_day_passes_other_errors(lc, store):
    with pytest.raises(ValueError):
        lc.get_last_trade_day("2020-01-32")


@pytest.mark.parametrize("variety, date, expected", [
    ("IF", "2016-01-04 15:00", []),
    ("IF", "2020-01-06 15:00", ["IF2001", "IF2002"]),
    ("IF", datetime.datetime(2020, 1, 20, 9, 0), ["IF2002", "IF2003"]),
    ("IF", "2020-01-17", ["IF2001", "IF2002"]),
    ("IC", "2020-01-06", ["IC2001"]),
    ("if", "2020-01-06", []),                        # passed as written
])
def test_get_future_code(lc, store, variety, date, expected):
    assert lc.get_future_code(variety, date) == expected


def test_get_future_code_asks_the_proxy_at_midnight(lc, store, monkeypatch):
    asked = []
    monkeypatch.setattr(type(lc.default_data_proxy), "get_future_contracts", lambda self, v, ts: asked.append((v, ts)))
    lc.get_future_code("IF", "2016-01-04 15:00")
    lc.get_future_code("IF")
    assert asked == [("IF", T("2016-01-04")), ("IF", T("2020-01-23"))]


def test_get_future_code_default_date_in_a_run(lc, store, run_env):
    run_env.trading_dt = datetime.datetime(2020, 1, 20, 9, 31)
    assert lc.get_future_code("IF") == ["IF2001", "IF2002"]
