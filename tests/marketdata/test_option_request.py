"""The option quote request: parameters, the call and its end line, and
bar times read by the length of their text."""
import functools
import sys

import pandas as pd
import pytest

from fakes.quotes import MALFORMED_XML, NO_BARS_XML, NO_VALUE, xml_answer

RANGE = ("20240315093000", "20240315150000")


@pytest.fixture
def option(make_request, instrument):
    """option(answer, ..., inst=None, **kwargs): an OptionBaseDataRequest over RANGE."""
    return functools.partial(make_request, "OptionBaseDataRequest",
                             instrument("10006789.XSHG", symbol_hq="10006789", market_hq="SH"), RANGE)


def test_attributes(lq, stub_api, instrument):
    api = stub_api(b"")
    inst = instrument("10006789.XSHG", symbol_hq="10006789", market_hq="SH")
    req = lq.OptionBaseDataRequest(inst, data_fix_fn=None)
    assert list(vars(req)) == ["extra_params", "instrument", "symbol", "data_fix_fn", "start_date", "end_dates",
                               "type", "vl_api", "symbol_hq", "fields", "fields_id"]
    assert (req.symbol, req.symbol_hq, req.type, req.vl_api) == ("10006789.XSHG", "SH(10006789)", "option", api)
    assert req.fields is lq.OPTION_FIELDS_REMOTE and req.fields_id is lq.OPTION_FIELDS_REMOTE_ID
    assert lq.OptionBaseDataRequest(instrument("10006789.XSHG")).symbol_hq == "10006789"


@pytest.mark.parametrize("fre_type, want", [
    ("minute", [("method", "quote"), ("codelist", "SH(10006789)"), ("datetime", "12289(130251358-130251712)"),
                ("datatype", "1,7,8,9,11,13,18,19,72")]),
    ("daily", [("method", "quote"), ("codelist", "SH(10006789)"), ("datetime", "16384(20240315-20240315)"),
               ("datatype", "1,7,8,9,11,13,18,19,72")]),
    ("weekly", []),
])
def test_gen_params(option, fre_type, want):
    assert list(option(b"").gen_params(fre_type).items()) == want


@pytest.mark.parametrize("handler, period", [("handle_minute", "12289"), ("handle_daily", "16384")])
def test_call_and_end_line(option, handler, period, extras):
    answer = NO_BARS_XML["empty_data_result"]
    req = option(answer)
    assert getattr(req, handler)().shape == (0, 0)
    (call,) = req.api.calls
    assert list(call) == ["service", "url", "data"]
    assert (call["service"], call["url"]) == ("serv-shoptions.quota", "dravik")
    assert call["data"]["datetime"].startswith(period + "(")
    (extra,) = extras("get_livequotes_end")
    assert list(extra) == ["usetime", "size", "tradeType"]
    assert extra["size"] == sys.getsizeof(answer) and extra["tradeType"] == "option"
    assert isinstance(extra["usetime"], float)


def test_base_sends_its_keywords(option):
    req = option(NO_BARS_XML["empty_data_result"])
    req.base()
    req.base(method="quote", codelist="X")
    assert [c["data"] for c in req.api.calls] == [{}, {"method": "quote", "codelist": "X"}]


@pytest.mark.parametrize("text, want", [
    ("20240315", pd.Timestamp("2024-03-15")),
    ("3403150930", pd.Timestamp("2024-03-15 09:30")),
    ("2024031", None),          # seven characters: a decimal minute time that does not decode
    ("2024-3-1", pd.Timestamp("2024-03-01")),  # eight characters: the parser reads it
    (None, None),
    (NO_VALUE, None),
])
@pytest.mark.parametrize("handler", ["handle_minute", "handle_daily"])
def test_time_text_by_length(option, text, want, handler):
    rows = []
    answer = xml_answer([("10006789", [[("1", text), ("11", "0.1234"), ("18", "12")]])])
    getattr(option(answer, data_fix_fn=lambda row, last_symbol_dict: rows.append(row) or row), handler)()
    assert rows[0]["trade_date"] == want if want is not None else rows[0]["trade_date"] is None
    assert (rows[0]["close"], rows[0]["volume_num"]) == (0.1234, 12.0)


def test_answer_walk_and_fix_chain(option):
    calls = []

    def fix(row, last_symbol_dict):
        calls.append(last_symbol_dict)
        if row["close"] == 2.0:
            raise ValueError("useless value.")
        return dict(row, seen=len(calls))
    answer = xml_answer([("10006789", [[("1", "3403150930"), ("11", "1")], [("1", "3403150931"), ("11", "2")]]),
                         ("10006790", [[("1", "3403150932"), ("5", "x"), ("11", "3")]])])
    frame = option(answer, data_fix_fn=fix).handle_minute()
    assert calls[0] == {} and calls[2]["close"] == 1.0
    assert frame["ticker"].tolist() == ["10006789", "10006790"]
    assert list(frame.columns) == ["ticker", "trade_date", "close", "seen"]


def test_parse_result(option):
    frame = option(b"").parse_result(xml_answer([("10006789", [[("1", "20240315"), ("72", "0.25")]])]))
    assert frame.to_dict("records") == [{"ticker": "10006789", "trade_date": pd.Timestamp("2024-03-15"),
                                         "settle": 0.25}]


@pytest.mark.parametrize("answer", ["truncated", "not_gb2312"])
def test_unreadable_answers_fail(option, answer):
    with pytest.raises((SyntaxError, UnicodeDecodeError)):
        option(MALFORMED_XML[answer]).handle_daily()


def test_unknown_item_fails(option):
    with pytest.raises(ValueError):
        option(xml_answer([("10006789", [[("1", "20240315"), ("5", "x"), ("19", "1"), ("65", "2")]])])).handle_daily()
