"""The whole road, through real HTTP: held rows -> quotation_get_remote ->
request -> vl_api -> fake web API and fake quote service -> parse -> fix-up
-> frame -> appended array, for each asset class and frequency."""
import numpy as np
import pandas as pd
import pytest

from fakes.quotes import FUTURES, OPTION, STOCK, QuoteService, bar_value, trading_minutes
from quotation.fields import (FUTURES_DAILY_FIELDS, FUTURES_MINUTE_FIELDS, OPTION_DAILY_FIELDS,
                              OPTION_MINUTE_FIELDS, STOCK_DAILY_FIELDS, STOCK_MINUTE_FIELDS, TODAY, held, make_inst,
                              today_ns)

DAY = pd.Timestamp(TODAY)


@pytest.fixture
def road(qg, lq, webapi, api_client, monkeypatch, syslog, clock, fresh_cache):
    monkeypatch.setattr(lq, "vl_api", api_client)
    service = QuoteService()
    webapi.on_call("ordnax_request", service)
    return service


def column(out, fields, name):
    return out[:, fields.index(name)]


def minutes_of_today():
    return [pd.Timestamp(t) for t in trading_minutes(DAY.replace(hour=9, minute=30).to_pydatetime(),
                                                     DAY.replace(hour=15).to_pydatetime())]


def stock():
    return make_inst("600000.XSHG", "stock", symbol_hq="600000", market_hq="SH")


def test_stock_minute(qg, road, webapi, factor_store, extras):
    factor_store({TODAY: [("600000.XSHG", 1.25)]})
    road.extra_minutes = [(9, 30)]
    fields = list(STOCK_MINUTE_FIELDS)
    rows = np.vstack([held(fields, close=9.9), held(fields, close=10.0, factor=1.2, volume=1000.0,
                                                    turnover_rate=0.002, is_paused=0.0)])
    out = qg.quotation_get_remote(stock(), "20240315 09:30:00", "20240315 15:00:00", rows, "1m", fields)
    assert fields == STOCK_MINUTE_FIELDS and extras("quotation_get_remote_fail") == []
    (query,) = road.queries
    assert query.service == STOCK and query.code == "SH(600000)"
    times = minutes_of_today()
    assert out.shape == (2 + 240, 10) and out.dtype == np.float64 and (out[:2] == rows).all()
    assert column(out, fields, "trade_date")[2:].tolist() == [float(t.value) for t in times]   # no 09:30 bar
    assert column(out, fields, "close")[2:].tolist() == [bar_value("600000", t, "11") for t in times]
    assert (column(out, fields, "factor")[2:] == 1.25).all() and (column(out, fields, "is_paused")[2:] == 0).all()
    volumes = np.array([bar_value("600000", t, "13") for t in times])
    assert np.allclose(column(out, fields, "turnover_rate")[2:], volumes * 0.002 / 1000.0)


def test_stock_daily(qg, road, factor_store, dividends):
    factor_store({TODAY: [("600000.XSHG", 1.25)]})
    dividends("600000.XSHG", (today_ns(), 0.5, 0, 1, 0, 0, 0, 0, 1))
    fields = list(STOCK_DAILY_FIELDS)
    rows = held(fields, close=10.0, high_limit=11.0, low_limit=9.0, is_st=0.0, factor=1.2)
    out = qg.quotation_get_remote(stock(), "20240315 00:00:00", "20240315 15:00:00", rows, "1d", fields)
    assert out.shape == (2, 17)
    new = dict(zip(fields, out[1]))
    close = bar_value("600000", DAY, "11")
    assert new["trade_date"] == float(DAY.value) and new["close"] == close
    assert (new["high_limit"], new["low_limit"], new["prev_close"], new["factor"]) == (11.0, 9.0, 9.5, 1.25)
    assert new["quote_rate"] == pytest.approx((close / 10.0 - 1) * 100) and new["is_paused"] == 0.0


def futures():
    return make_inst("RB2405", "commodity_futures", symbol_hq="rb2405", market_hq="SHFE")


def test_futures_minute(qg, road):
    road.extra_minutes = [(9, 0), (9, 30)]
    fields = list(FUTURES_MINUTE_FIELDS)
    rows = held(fields, open_interest=20000.0)
    out = qg.quotation_get_remote(futures(), "20240315 09:00:00", "20240315 10:00:00", rows, "1m", fields)
    assert road.queries[0].service == FUTURES
    times = column(out, fields, "trade_date")[1:]
    assert [pd.Timestamp(int(t)).strftime("%H:%M") for t in times[:3]] == ["09:30", "09:31", "09:32"]
    assert len(times) == 31 and out.dtype == np.float64          # 09:00 dropped, 09:30 kept
    assert column(out, fields, "open_interest")[-1] == bar_value("rb2405", DAY.replace(hour=10), "65")


def test_futures_daily(qg, road):
    fields = list(FUTURES_DAILY_FIELDS)
    rows = held(fields, settle=40.0, close=41.0, buy_margin=0.12, main_contract=1.0, open_interest=20000.0)
    out = qg.quotation_get_remote(futures(), "20240314", "20240315", rows, "1d", fields)
    assert out.shape == (3, 31)
    new = dict(zip(fields, out[-1]))
    settle = bar_value("rb2405", DAY, "72")
    assert new["trade_date"] == float(DAY.value) and new["settle"] == settle
    assert new["change"] == pytest.approx(bar_value("rb2405", DAY, "11") - 40.0)
    assert new["change1"] == pytest.approx(settle - 40.0)
    assert (new["prev_close"], new["prev_settle"], new["buy_margin"], new["main_contract"]) == (41.0, 40.0, 0.12, 1.0)
    assert np.isnan(new["high_limit"]) and np.isnan(new["low_limit"])
    assert new["pos_change"] == bar_value("rb2405", DAY, "65") - 20000.0


def option():
    return make_inst("10006789.XSHG", "option", symbol_hq="10006789", market_hq="SH")


def test_option_minute(qg, road):
    road.extra_minutes = [(9, 30)]
    fields = list(OPTION_MINUTE_FIELDS)
    rows = held(fields, close=0.1)
    out = qg.quotation_get_remote(option(), "20240315 09:30:00", "20240315 10:00:00", rows, "1m", fields)
    assert road.queries[0].service == OPTION
    assert out.shape == (31, 12)
    first = DAY.replace(hour=9, minute=31)
    new = dict(zip(fields, out[1]))
    assert new["trade_date"] == float(first.value) and new["prev_close"] == 0.1
    assert new["avg_price"] == pytest.approx(bar_value("10006789", first, "19") / bar_value("10006789", first, "13")
                                             / 10000)
    assert new["quote"] == pytest.approx(bar_value("10006789", first, "11") - 0.1)


def test_option_daily(qg, road):
    fields = list(OPTION_DAILY_FIELDS)
    rows = held(fields, settle=0.2)
    out = qg.quotation_get_remote(option(), "20240315", "20240315 15:00:00", rows, "1d", fields)
    new = dict(zip(fields, out[-1]))
    assert out.shape == (2, 16) and new["date"] == float(DAY.value)
    assert (new["prev_settle"], new["delta"], new["implied_volatility"]) == (0.2, 0.0, 0.0)
    assert new["settle"] == bar_value("10006789", DAY, "72")


def test_a_refused_stock_call_is_logged_once_and_returns_the_rows(qg, road, webapi, extras, factor_store):
    webapi.on_call("ordnax_request", "行情服务错误", encoding="raw", status=500)
    rows = held(STOCK_MINUTE_FIELDS)
    out = qg.quotation_get_remote(stock(), "20240315 09:30:00", "20240315 15:00:00", rows, "1m",
                                  STOCK_MINUTE_FIELDS)
    assert out is rows and len(webapi.calls("ordnax_request")) == 3
    (extra,) = extras("quotation_get_remote_fail")
    assert (extra["symbol"], extra["start_date"]) == ("600000.XSHG", "20240315 09:30:00")


def test_a_refused_futures_call_is_an_empty_answer(qg, road, webapi, extras):
    webapi.on_call("ordnax_request", "行情服务错误", encoding="raw", status=500)
    rows = held(FUTURES_MINUTE_FIELDS)
    assert qg.quotation_get_remote(futures(), "20240315", "20240315", rows, "1m", FUTURES_MINUTE_FIELDS) is rows
    assert extras("quotation_get_remote_fail") == [] and len(webapi.calls("ordnax_request")) == 1


def test_the_request_frame_of_fixed_records_is_the_one_pandas_builds(qg, lq, monkeypatch):
    """Columns that the fix-up fills with None alone (is_st of minute columns)
    stay objects, as pandas keeps them."""
    from functools import partial

    from fakes.quotes import decimal_minute, xml_answer
    times = [DAY.replace(hour=9, minute=m) for m in (30, 31, 32)]
    answer = xml_answer([("600000", [[("5", "600000"), ("1", decimal_minute(t)), ("11", 10.0 + i), ("13", 100.0)]
                                     for i, t in enumerate(times)])])

    class Api(object):
        def ordnax_request(self, **kwargs):
            return answer
    monkeypatch.setattr(lq, "vl_api", Api())
    req = lq.StockBaseDataRequest(stock(), data_fix_fn=partial(qg._data_fix, last_data={
        "close": np.float64(9.0), "is_paused": np.float64(0.0), "order_book_id": "600000.XSHG"}, rm_mins=["0930"]))
    req.set_start("20240315093000")
    req.set_end("20240315150000")
    frame = req.handle_minute()
    assert len(frame) == 2 and frame["is_st"].dtype == object and frame["is_st"].tolist() == [None, None]
    assert frame["prev_close"].tolist() == [9.0, 11.0]
    expected = pd.DataFrame([dict(r) for r in frame.to_dict("records")])
    pd.testing.assert_frame_equal(frame, expected)
