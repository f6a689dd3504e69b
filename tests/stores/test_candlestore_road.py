"""Today's top-up through the whole road: real tables -> StockBarBcolzStore ->
quotation_get_remote -> request -> vl_api -> fake web API and fake quote
service -> fix-up -> rows appended to the held bars."""
import numpy as np
import pandas as pd
import pytest

from fakes.quotes import QuoteService, bar_value, trading_minutes
from marketdata.conftest import extras, lq, syslog  # noqa: F401  (shared fixtures)
from quotation.conftest import clock, dividends, factor_store, fresh_cache, qg  # noqa: F401
from quotation.fields import TODAY, make_inst

DAY = pd.Timestamp(TODAY)
YESTERDAY = DAY - pd.Timedelta(days=1)


class Clock(object):
    """pandas' Timestamp as the store reads it, with `now` fixed."""

    def __init__(self, now):
        self._now = now

    def now(self):
        return self._now

    def __call__(self, *args, **kwargs):
        return pd.Timestamp(*args, **kwargs)


@pytest.fixture
def road(qg, lq, webapi, api_client, monkeypatch, syslog, clock, fresh_cache):  # noqa: F811
    """The stores' day is TODAY (10:00 on the store's clock and the fetch's)."""
    from types import SimpleNamespace
    from korvane.mod.stock.data import candlestore
    monkeypatch.setattr(lq, "vl_api", api_client)
    monkeypatch.setattr(candlestore, "pd", SimpleNamespace(Timestamp=Clock(DAY + pd.Timedelta(hours=10)),
                                                           Timedelta=pd.Timedelta, DataFrame=pd.DataFrame))
    assert candlestore.quotation_get_remote is qg.quotation_get_remote
    service = QuoteService()
    webapi.on_call("ordnax_request", service)
    return service


def held_rows(fields, times, **values):
    rows = np.ones((len(times), len(fields)))
    rows[:, 0] = [t.value for t in times]
    for name, value in values.items():
        rows[:, fields.index(name)] = value
    return rows


def test_stock_minute_store_tops_up_today(road, vb, store, factor_store):  # noqa: F811
    from korvane.mod.stock.data.candlestore import StockBarBcolzStore
    factor_store({TODAY: [("600000.XSHG", 1.25)]})
    tables = vb.VlBcolz("minute")
    times = [YESTERDAY.replace(hour=14, minute=59), YESTERDAY.replace(hour=15)]
    tables.create("600000.XSHG", held_rows(tables.fields, times, close=10.0, factor=1.2))
    inst = make_inst("600000.XSHG", "stock", symbol_hq="600000", market_hq="SH")
    s = StockBarBcolzStore("minute", {"600000.XSHG": inst})
    own = list(s.fields)
    wanted = ["trade_date", "close", "factor"]
    out = s.get_bars("600000.XSHG", (DAY + pd.Timedelta(hours=10)).value, wanted)
    (query,) = road.queries
    assert query.code == "SH(600000)"
    today = [pd.Timestamp(t) for t in trading_minutes(DAY.replace(hour=9, minute=30).to_pydatetime(),
                                                      DAY.replace(hour=10).to_pydatetime())]
    assert out.shape == (2 + len(today), 3) and len(today) == 30   # 09:31 .. 10:00, no 09:30 bar
    assert out[:2, 0].tolist() == [float(t.value) for t in times]
    assert out[2:, 0].tolist() == [float(t.value) for t in today]
    assert out[2:, 1].tolist() == [bar_value("600000", t, "11") for t in today]
    assert (out[2:, 2] == 1.25).all()
    assert wanted == ["trade_date", "close", "factor"] and s.fields == own
    assert len(tables.attach("600000.XSHG")) == 2   # fetched rows are never written back
    # a second call fetches again: nothing is cached
    s.get_bars("600000.XSHG", (DAY + pd.Timedelta(hours=10)).value)
    assert len(road.queries) == 2


def test_held_bars_of_today_need_no_fetch(road, vb, store, webapi):
    from korvane.mod.stock.data.candlestore import StockBarBcolzStore
    tables = vb.VlBcolz("daily")
    tables.create("600000.XSHG", held_rows(tables.fields, [YESTERDAY, DAY]))
    inst = make_inst("600000.XSHG", "stock", symbol_hq="600000", market_hq="SH")
    s = StockBarBcolzStore("daily", {"600000.XSHG": inst})
    assert len(s.get_bars("600000.XSHG", (DAY + pd.Timedelta(hours=10)).value)) == 2
    assert webapi.calls("ordnax_request") == []


def test_futures_daily_store_tops_up_today(road, vb, store):
    from korvane.mod.stock.data.candlestore import StockBarBcolzStore
    tables = vb.VlBcolz("daily_futures")
    tables.create("RB2405", held_rows(tables.fields, [YESTERDAY], settle=40.0, close=41.0))
    inst = make_inst("RB2405", "commodity_futures", symbol_hq="rb2405", market_hq="SHFE")
    s = StockBarBcolzStore("daily_futures", {"RB2405": inst})
    out = s.get_bars("RB2405", (DAY + pd.Timedelta(hours=15)).value, ["trade_date", "settle", "prev_settle"])
    assert out.shape == (2, 3)
    assert out[1].tolist() == [float(DAY.value), bar_value("rb2405", DAY, "72"), 40.0]


def test_a_failed_fetch_gives_the_held_bars(road, vb, store, webapi, extras):  # noqa: F811
    from korvane.mod.stock.data.candlestore import StockBarBcolzStore
    webapi.on_call("ordnax_request", "行情服务错误", encoding="raw", status=500)
    tables = vb.VlBcolz("minute")
    tables.create("600000.XSHG", held_rows(tables.fields, [YESTERDAY.replace(hour=15)]))
    inst = make_inst("600000.XSHG", "stock", symbol_hq="600000", market_hq="SH")
    s = StockBarBcolzStore("minute", {"600000.XSHG": inst})
    out = s.get_bars("600000.XSHG", (DAY + pd.Timedelta(hours=10)).value)
    assert out.shape == (1, 10)
    (extra,) = extras("quotation_get_remote_fail")
    assert (extra["symbol"], extra["start_date"], extra["end_date"]) == (
        "600000.XSHG", TODAY.replace("-", "") + " 09:30:00", TODAY.replace("-", "") + " 10:00:00")
