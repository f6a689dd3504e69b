"""The futures quote request: query, JSON answer, empty frames for failed
calls and error answers, fix functions with the record alone."""
import functools
import json

import pandas as pd
import pytest

from fakes.quotes import futures_answer, packed_minute

RANGE = ("20240315093000", "20240315150000")


@pytest.fixture
def futures(make_request, instrument):
    """futures(answer, ..., inst=None, **kwargs): a FutureBaseDataRequest over RANGE."""
    return functools.partial(make_request, "FutureBaseDataRequest",
                             instrument("RB2405", symbol_hq="rb2405", market_hq="SHFE"), RANGE)


def minute_bar(time_value, close=3650.0, **more):
    bar = {"1": time_value, "5": "rb2405", "7": 3640.0, "11": close}
    bar.update(more)
    return bar


def test_attributes(lq, stub_api, instrument):
    api = stub_api("")
    fix = lambda row: row  # noqa: E731
    inst = instrument("RB2405", symbol_hq="rb2405", market_hq="SHFE")
    req = lq.FutureBaseDataRequest(inst, data_fix_fn=fix)
    assert list(vars(req).items()) == [
        ("extra_params", {}), ("instrument", inst), ("symbol", "SHFE(rb2405)"), ("data_fix_fn", fix),
        ("start_date", None), ("end_dates", None), ("type", "futures"), ("vl_api", api)]
    assert req.extra_params is lq.FutureBaseDataRequest(inst).extra_params
    assert lq.FutureBaseDataRequest(inst, {"a": 1}).extra_params == {"a": 1}
    assert lq.FutureBaseDataRequest(instrument("RB2405")).symbol == "RB2405"


@pytest.mark.parametrize("market, handler, service, datetime_param, datatype", [
    ("SHFE", "handle_minute", "cnfutures.quota", "12289(130251358-130251712)", "1,7,8,9,11,13,19,14,15,18,65"),
    ("SHFE", "handle_daily", "cnfutures.quota", "16384(20240315-20240315)", "1,7,8,9,11,13,19,65,72,54"),
    ("UGFF", "handle_minute", "zelhq-serv-ugf", "12289(130251358-130251712)", "1,7,8,9,11,13,19,14,15,18,65"),
    ("UGFF", "handle_daily", "zelhq-serv-ugf", "16384(20240315-20240315)", "1,7,8,9,11,13,19,65,72,54"),
])
def test_query(futures, instrument, market, handler, service, datetime_param, datatype):
    req = futures(futures_answer("rb2405", []), inst=instrument("RB2405", symbol_hq="rb2405", market_hq=market))
    getattr(req, handler)()
    (call,) = req.api.calls
    assert list(call) == ["service", "url", "data"]
    assert (call["service"], call["url"]) == (service, "quote")
    assert list(call["data"].items()) == [
        ("method", "quote"), ("codelist", market + "(rb2405)"), ("datetime", datetime_param), ("datatype", datatype)]


def test_query_by_code_without_market(futures, instrument):
    req = futures(futures_answer("RB2405", []), inst=instrument("RB2405", market_hq="SHFE"))
    req.handle_daily()
    assert list(req.api.calls[0]["data"])[:2] == ["method", "code"]
    assert req.api.calls[0]["data"]["code"] == "RB2405"


def test_ordnax_quota_sends_its_keywords(futures):
    req = futures(futures_answer("rb2405", [{"1": "20240315", "11": 1.0}]))
    frame = req.ordnax_quota("d", method="quote", code="X", extra="kept")
    assert req.api.calls[0]["data"] == {"method": "quote", "code": "X", "extra": "kept"}
    assert frame["trade_date"].tolist() == [pd.Timestamp("2024-03-15")]


def test_minute_answer(futures):
    answer = futures_answer("rb2405", [minute_bar("20240315093100", **{"13": 12, "65": "20500"}),
                                       minute_bar("20240315093200", 3655.5)])
    frame = futures(answer).handle_minute()
    assert list(frame.columns) == ["ticker", "trade_date", "open", "close", "volume", "open_interest"]
    assert frame["ticker"].tolist() == ["rb2405", "rb2405"]
    assert frame["trade_date"].tolist() == [pd.Timestamp("2024-03-15 09:31"), pd.Timestamp("2024-03-15 09:32")]
    assert frame["close"].tolist() == [3650.0, 3655.5]
    assert frame["open_interest"].tolist()[0] == 20500.0


def test_ugff_minute_times_are_packed(futures, instrument):
    inst = instrument("AUTD", symbol_hq="Au(T+D)", market_hq="UGFF")
    answer = futures_answer("Au(T+D)", [minute_bar(packed_minute(pd.Timestamp("2024-03-15 21:01")))])
    assert futures(answer, inst=inst).handle_minute()["trade_date"].tolist() == [pd.Timestamp("2024-03-15 21:01")]
    daily = futures_answer("Au(T+D)", [{"1": "20240315", "11": 480.0}])
    assert futures(daily, inst=inst).handle_daily()["trade_date"].tolist() == [pd.Timestamp("2024-03-15")]
    # the codec encodes a text instead of decoding it
    text = futures_answer("Au(T+D)", [minute_bar("20240315210100")])
    rows = []
    futures(text, inst=inst, data_fix_fn=lambda row: rows.append(row) or row).handle_minute()
    assert rows[0]["trade_date"] == packed_minute(pd.Timestamp("2024-03-15 21:01"))


def test_values(futures):
    rows = []
    answer = futures_answer("rb2405", [{"1": "20240315093100", "5": "x", "7": "not a number", "11": "3650.5",
                                        "13": None, "65": 20000}])
    futures(answer, data_fix_fn=lambda row: rows.append(row) or row).handle_minute()
    assert rows == [{"ticker": "rb2405", "trade_date": pd.Timestamp("2024-03-15 09:31"), "open": None,
                     "close": 3650.5, "volume": None, "open_interest": 20000.0}]


class Refused(Exception):
    pass


@pytest.mark.parametrize("answer", [
    Refused("500"),
    ConnectionError("refused"),
    "not json",
    json.dumps({"result": {}}),                            # no "error"
    json.dumps([1, 2]),
    futures_answer("rb2405", [minute_bar("20240315093100")], error="code not found"),
    futures_answer("rb2405", [minute_bar("20240315093100")], error=0),
    futures_answer("rb2405", []),                          # no bars
], ids=["api-error", "connection", "not-json", "no-error-key", "json-list", "error-text", "error-zero", "no-bars"])
def test_failed_calls_and_error_answers_give_an_empty_frame(futures, answer, extras):
    frame = futures(answer).handle_minute()
    assert frame.shape == (0, 0)
    assert extras("get_livequotes_end") == []


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_of_the_call_propagate(futures, error):
    with pytest.raises(error):
        futures(error).handle_minute()


@pytest.mark.parametrize("answer, error", [
    (json.dumps({"error": None}), KeyError),
    (json.dumps({"error": None, "result": {}}), KeyError),
    (json.dumps({"error": None, "result": {"data": []}}), IndexError),
    (json.dumps({"error": None, "result": {"data": [{"table": []}]}}), KeyError),
    (json.dumps({"error": None, "result": {"data": [{"4": "rb2405"}]}}), KeyError),
    (futures_answer("rb2405", [{"1": "20240315093100", "99": 1.0}]), ValueError),
])
def test_malformed_answers_fail(futures, answer, error):
    with pytest.raises(error):
        futures(answer).handle_minute()


def test_fix_function_takes_the_record_alone(futures):
    calls = []

    def fix(row):
        calls.append(dict(row))
        if row["close"] == 2.0:
            raise ValueError("useless value.")
        return dict(row, fixed=True)
    answer = futures_answer("rb2405", [minute_bar("20240315093100", 1.0), minute_bar("20240315093200", 2.0),
                                       minute_bar("20240315093300", 3.0)])
    frame = futures(answer, data_fix_fn=fix).handle_minute()
    assert len(calls) == 3
    assert frame["close"].tolist() == [1.0, 3.0] and frame["fixed"].tolist() == [True, True]


def test_interrupt_in_fix_function_propagates(futures):
    def fix(row):
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        futures(futures_answer("rb2405", [minute_bar("20240315093100")]), data_fix_fn=fix).handle_minute()


def test_instrument_without_market(futures, instrument):
    inst = instrument("RB2405", symbol_hq="rb2405")
    with pytest.raises(AttributeError):
        futures(futures_answer("rb2405", []), inst=inst).handle_minute()
    req = futures(futures_answer("rb2405", [{"1": "20240315", "11": 1.0}]), inst=inst)
    assert req.handle_daily().shape == (0, 0)
    assert req.api.calls == []
