"""The request base and the stock quote request: query, answer walk, fix
functions, end log line."""
import functools
import sys

import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

from fakes.quotes import MALFORMED_XML, NO_BARS_XML, NO_VALUE, QuoteService, xml_answer

MINUTE = ("20240315000000", "20240315150000")


@pytest.fixture
def stock(make_request, instrument):
    """stock(answer, ..., inst=None, **kwargs): a StockBaseDataRequest over MINUTE."""
    return functools.partial(make_request, "StockBaseDataRequest",
                             instrument("600000.XSHG", symbol_hq="600000", market_hq="SH"), MINUTE)


def bar(time_text, open_=10.0, close=10.5, **more):
    record = [("5", "600000"), ("1", time_text), ("7", open_), ("11", close)]
    record += list(more.items())
    return record


# ------------------------------------------------------------------ attributes

def test_base_request(lq, stub_api, instrument):
    api = stub_api(b"")
    inst = instrument("600000.XSHG", symbol_hq="600000", market_hq="SH")
    req = lq.BaseDataRequest(inst)
    assert list(vars(req).items()) == [
        ("extra_params", {}), ("instrument", inst), ("symbol", "600000.XSHG"), ("data_fix_fn", None),
        ("start_date", None), ("end_dates", None), ("type", "default"), ("vl_api", api)]
    assert req.extra_params is lq.BaseDataRequest(inst).extra_params  # one shared default
    assert req.set_start("20240315093000") is None and req.set_end("20240315150000") is None
    assert (req.start_date, req.end_dates) == ("20240315093000", "20240315150000")
    for handler in (req.handle_daily, req.handle_minute):
        with pytest.raises(NotImplementedError) as info:
            handler()
        assert info.value.args == ()


def test_stock_request_attributes(lq, stub_api, instrument):
    api = stub_api(b"")
    fix = lambda row, last_symbol_dict: row  # noqa: E731
    req = lq.StockBaseDataRequest(instrument("600000.XSHG", symbol_hq="600000", market_hq="SH"), {"k": 1}, fix)
    assert list(vars(req)) == ["extra_params", "instrument", "symbol", "data_fix_fn", "start_date", "end_dates",
                               "type", "vl_api", "fields", "fields_id"]
    assert (req.extra_params, req.data_fix_fn, req.symbol, req.type) == ({"k": 1}, fix, "SH(600000)", "stock")
    assert req.fields is lq.STOCK_FIELDS_REMOTE and req.fields_id is lq.STOCK_FIELDS_REMOTE_ID
    assert req.vl_api is api
    by_keyword = lq.StockBaseDataRequest(instrument=instrument("000001.XSHE"), data_fix_fn=fix)
    assert (by_keyword.symbol, by_keyword.data_fix_fn) == ("000001", fix)
    with pytest.raises(TypeError):
        lq.StockBaseDataRequest()


def test_vl_api_is_taken_when_the_request_is_built(lq, stock, monkeypatch):
    req = stock(xml_answer([]))
    monkeypatch.setattr(lq, "vl_api", None)
    req.handle_minute()
    assert len(req.api.calls) == 1


# ------------------------------------------------------------------ the query

@pytest.mark.parametrize("freq, datetime_param", [
    ("m", "12289(130250752-130251712)"),
    ("d", "16384(20240315-20240315)"),
    ("minute", "16384(20240315-20240315)"),  # anything but "m" asks for daily bars
])
@pytest.mark.parametrize("fields, key, code", [
    ({"symbol_hq": "600000", "market_hq": "SH"}, "codelist", "SH(600000)"),
    ({}, "code", "600000"),
])
def test_query(stock, instrument, freq, datetime_param, fields, key, code):
    req = stock(NO_BARS_XML["empty_data_result"], inst=instrument("600000.XSHG", **fields))
    req.handle_minute(freq)
    (call,) = req.api.calls
    assert list(call) == ["service", "url", "data"]
    assert (call["service"], call["url"]) == ("quotation-level2.quota", "dravik")
    assert list(call["data"].items()) == [
        ("method", "quote"), (key, code), ("datetime", datetime_param), ("datatype", "5,1,7,8,9,11,13,19")]


def test_handle_daily_asks_for_daily_bars(stock):
    req = stock(NO_BARS_XML["empty_data_result"])
    req.handle_daily()
    assert req.api.calls[0]["data"]["datetime"] == "16384(20240315-20240315)"


@pytest.mark.parametrize("start, end, error", [(None, "20240315150000", ValueError),
                                               ("garbage", "20240315150000", ValueError)])
def test_unusable_range_fails_before_the_call(stock, start, end, error):
    req = stock(b"")
    req.set_start(start)
    req.set_end(end)
    with pytest.raises(error):
        req.handle_minute()
    with pytest.raises(error):
        req.handle_daily()
    assert req.api.calls == []


# ------------------------------------------------------------------ the answer

def test_minute_answer(stock):
    answer = xml_answer([("600000", [bar("3403150931", 10.0, 10.5, **{"8": "10.9", "9": "9.8", "13": "1200",
                                                                       "19": "12600.5"}),
                                     bar("3403150932", 10.5, 10.25)])])
    frame = stock(answer).handle_minute()
    assert list(frame.columns) == ["ticker", "trade_date", "open", "close", "high", "low", "volume", "turnover"]
    assert frame["ticker"].tolist() == ["600000", "600000"]
    assert frame["trade_date"].tolist() == [pd.Timestamp("2024-03-15 09:31"), pd.Timestamp("2024-03-15 09:32")]
    assert str(frame["trade_date"].dtype) == "datetime64[ns]"
    assert frame["open"].tolist() == [10.0, 10.5]
    assert frame["volume"].tolist()[0] == 1200.0 and pd.isna(frame["volume"].tolist()[1])
    assert isinstance(frame.index, pd.RangeIndex)


def test_daily_answer(stock):
    frame = stock(xml_answer([("600000", [bar("20240315"), bar("20240318")])])).handle_daily()
    assert frame["trade_date"].tolist() == [pd.Timestamp("2024-03-15"), pd.Timestamp("2024-03-18")]


@pytest.mark.parametrize("answer", sorted(NO_BARS_XML), ids=str)
def test_answers_without_bars_give_an_empty_frame(stock, answer, extras):
    frame = stock(NO_BARS_XML[answer]).handle_minute()
    assert frame.shape == (0, 0)
    assert len(extras("get_livequotes_end")) == 1


def test_record_walk(stock):
    """Items 1, 7 and 11 give their columns in order, id 5 adds nothing, a
    repeated id overwrites in place, only direct children count."""
    answer = xml_answer(
        [("600000", [[("5", "ignored"), ("1", "3403150930"), ("7", "10.1"), ("11", "10.3"), ("7", "10.2")]])],
        extra="<Record><Item Id=\"7\"><Value>99</Value></Item></Record>")
    captured = []
    frame = stock(answer, data_fix_fn=lambda row, last_symbol_dict: captured.append(row) or row).handle_minute()
    assert captured == [{"ticker": "600000", "trade_date": pd.Timestamp("2024-03-15 09:30"), "open": 10.2,
                         "close": 10.3}]
    assert list(frame.columns) == ["ticker", "trade_date", "open", "close"]


@pytest.mark.parametrize("record, field, want", [
    ([("1", "3403150930")], "trade_date", pd.Timestamp("2024-03-15 09:30")),
    ([("1", " 3403150930\n")], "trade_date", pd.Timestamp("2024-03-15 09:30")),  # int() strips blanks
    ([("1", "003403150930")], "trade_date", pd.Timestamp("2024-03-15 09:30")),
    ([("1", "20240315")], "trade_date", None),       # eight digits: no year part in a minute answer
    ([("1", "abc")], "trade_date", None),
    ([("1", None)], "trade_date", None),             # empty Value
    ([("1", NO_VALUE)], "trade_date", None),         # no Value
    ([("7", "10.5")], "open", 10.5),
    ([("7", " 1e3 ")], "open", 1000.0),
    ([("7", "nan")], "open", "nan"),
    ([("7", "1_000.5")], "open", 1000.5),
    ([("7", "ten")], "open", None),
    ([("7", None)], "open", None),
    ([("7", NO_VALUE)], "open", None),
])
def test_minute_values(stock, record, field, want):
    rows = []
    stock(xml_answer([("600000", [record])]),
          data_fix_fn=lambda row, last_symbol_dict: rows.append(row) or row).handle_minute()
    got = rows[0][field]
    if want == "nan":
        assert got != got
    else:
        assert got == want and type(got) is type(want)


@pytest.mark.parametrize("text, want", [
    ("20240315", pd.Timestamp("2024-03-15")),
    ("2024-03-15", pd.Timestamp("2024-03-15")),
    ("20240315093000", pd.Timestamp("2024-03-15 09:30")),
    ("garbage", None),
    (None, pd.NaT),   # the parser reads an empty text as NaT
    (NO_VALUE, None),
])
def test_daily_time_values(stock, text, want):
    rows = []
    stock(xml_answer([("600000", [[("1", text)]])]),
          data_fix_fn=lambda row, last_symbol_dict: rows.append(row) or row).handle_daily()
    got = rows[0]["trade_date"]
    if want is None or want is pd.NaT:
        assert got is want
    else:
        assert got == want and got.unit == want.unit


def test_daily_times_are_the_parsers(stock):
    """Compact digit times are read exactly as pandas' parser reads them."""
    import random
    rng = random.Random(5)
    texts = ["20240229", "20230229", "19000229", "20000229", "00000000", "20241301", "20240431", "20240315240000",
             "20240315235960", "99991231", "18991231", "22001231235959", "22010101"]
    for _ in range(300):
        ts = pd.Timestamp(rng.randint(1900, 2200), rng.randint(1, 12), rng.randint(1, 28), rng.randint(0, 23),
                          rng.randint(0, 59), rng.randint(0, 59))
        texts += [ts.strftime("%Y%m%d"), ts.strftime("%Y%m%d%H%M%S")]
    rows = []
    stock(xml_answer([("600000", [[("1", t)] for t in texts])]),
          data_fix_fn=lambda row, last_symbol_dict: rows.append(row) or row).handle_daily()
    for text, row in zip(texts, rows):
        try:
            want = pd.Timestamp(text)
        except ValueError:
            assert row["trade_date"] is None, text
        else:
            assert row["trade_date"] == want and row["trade_date"].unit == want.unit, text


@pytest.mark.parametrize("bad_item, error", [
    ([("99", "1")], "'99' is not in list"),
    ([(None, "1")], "None is not in list"),
])
def test_unknown_item_fails_the_call(stock, bad_item, error, extras):
    seen = []
    req = stock(xml_answer([("600000", [bar("3403150930"), bad_item, bar("3403150932")])]),
                data_fix_fn=lambda row, last_symbol_dict: seen.append(row) or row)
    with pytest.raises(ValueError, match=error):
        req.handle_minute()
    assert len(seen) == 1  # the records before it were fixed
    req.data_fix_fn = None
    with pytest.raises(ValueError, match=error):
        req.handle_minute()
    assert len(extras("get_livequotes_end")) == 2


def test_ticker_from_code_attribute(stock):
    answer = xml_answer([("沪A600000", [bar("3403150930")]), (None, [bar("3403150931")])])
    frame = stock(answer).handle_minute()
    assert frame["ticker"].tolist() == ["沪A600000", None]


@pytest.mark.parametrize("answer", sorted(MALFORMED_XML), ids=str)
def test_unreadable_answers_fail_after_the_end_line(stock, answer, extras):
    with pytest.raises((SyntaxError, UnicodeDecodeError)):
        stock(MALFORMED_XML[answer]).handle_minute()
    assert len(extras("get_livequotes_end")) == 1


def test_parse_error_is_elementtrees(stock):
    import xml.etree.ElementTree as ET
    with pytest.raises(ET.ParseError) as info:
        stock(MALFORMED_XML["bad_tag"]).handle_minute()
    with pytest.raises(ET.ParseError) as want:
        ET.fromstring(MALFORMED_XML["bad_tag"].decode("gb2312"))
    assert str(info.value) == str(want.value)
    assert (info.value.code, info.value.position) == (want.value.code, want.value.position)


@pytest.mark.parametrize("answer", ["<Response/>", None, 42, bytearray(NO_BARS_XML["empty_data_result"])])
def test_answer_must_be_bytes(stock, answer):
    req = stock(answer)
    if isinstance(answer, bytearray):
        assert req.handle_minute().shape == (0, 0)
    else:
        with pytest.raises(TypeError):
            req.handle_minute()


def test_failed_call_propagates_without_end_line(stock, extras):
    class Refused(Exception):
        pass
    with pytest.raises(Refused):
        stock(Refused("500")).handle_minute()
    assert extras("get_livequotes_end") == []


def test_end_line(stock, extras):
    answer = xml_answer([("600000", [bar("3403150930")])])
    stock(answer).handle_minute()
    (extra,) = extras("get_livequotes_end")
    assert list(extra) == ["usetime", "size", "tradeType"]
    assert isinstance(extra["usetime"], float) and 0 <= extra["usetime"] < 5
    assert extra["size"] == sys.getsizeof(answer)
    assert extra["tradeType"] == "stock"


def test_end_line_goes_to_the_current_system_log(lq, stock, monkeypatch):
    lines = []

    class Log(object):
        def info(self, message, extra):
            lines.append((message, extra["tradeType"]))
    monkeypatch.setattr(lq, "system_log", Log())
    stock(NO_BARS_XML["empty_data_result"]).handle_minute()
    assert lines == [("get_livequotes_end", "stock")]


# ------------------------------------------------------------------ fix functions

class Recorder(object):
    """A fix function that records its calls, can drop records and adds a key."""

    def __init__(self, drop=(), error=ValueError):
        self.calls, self.drop, self.error = [], set(drop), error

    def __call__(self, row, last_symbol_dict):
        self.calls.append((dict(row), last_symbol_dict))
        if len(self.calls) - 1 in self.drop:
            raise self.error("useless value.")
        kept = dict(row, n=len(self.calls))
        return kept


def three_bars():
    return [bar("3403150930", 1.0), bar("3403150931", 2.0), bar("3403150932", 3.0)]


def test_fix_function_chain(stock):
    fix = Recorder()
    frame = stock(xml_answer([("600000", three_bars())]), data_fix_fn=fix).handle_minute()
    assert [prev for _, prev in fix.calls] == [{}, dict(fix.calls[0][0], n=1), dict(fix.calls[1][0], n=2)]
    assert frame["n"].tolist() == [1, 2, 3] and str(frame["n"].dtype) == "int64"


@pytest.mark.parametrize("drop, kept_opens, previous_of_third", [
    ({1}, [1.0, 3.0], 1),      # the third record sees the first as previous
    ({0}, [2.0, 3.0], 2),
    ({0, 1, 2}, [], None),
])
def test_fix_function_drops_records(stock, drop, kept_opens, previous_of_third):
    fix = Recorder(drop=drop)
    frame = stock(xml_answer([("600000", three_bars())]), data_fix_fn=fix).handle_minute()
    assert frame.get("open", pd.Series(dtype=float)).tolist() == kept_opens
    if previous_of_third is not None:
        assert fix.calls[2][1]["n"] == previous_of_third
    else:
        assert frame.shape == (0, 0)
    if 0 in drop:
        assert fix.calls[1][1] == {}


def test_previous_record_runs_across_code_indexes(stock):
    fix = Recorder()
    stock(xml_answer([("600000", [bar("3403150930")]), ("600001", [bar("3403150931")])]),
          data_fix_fn=fix).handle_minute()
    assert fix.calls[1][1]["ticker"] == "600000"


def test_fix_function_may_replace_the_record(stock):
    def fix(row, last_symbol_dict):
        return {"trade_date": row["trade_date"], "mid": (row["open"] + row["close"]) / 2}
    frame = stock(xml_answer([("600000", [bar("3403150930", 1.0, 2.0)])]), data_fix_fn=fix).handle_minute()
    assert list(frame.columns) == ["trade_date", "mid"] and frame["mid"].tolist() == [1.5]


def test_fix_function_may_empty_the_record(stock):
    frame = stock(xml_answer([("600000", three_bars())]), data_fix_fn=lambda row, last_symbol_dict: {}).handle_minute()
    assert frame.shape == (3, 0)
    assert_frame_equal(frame, pd.DataFrame([{}, {}, {}]))


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_in_fix_function_propagate(stock, error):
    with pytest.raises(error):
        stock(xml_answer([("600000", three_bars())]), data_fix_fn=Recorder(drop={0}, error=error)).handle_minute()


def test_untruthy_fix_function_keeps_rows_as_parsed(stock):
    class Off(object):
        def __bool__(self):
            return False

        def __call__(self, row, last_symbol_dict):
            raise AssertionError("called")
    frame = stock(xml_answer([("600000", three_bars())]), data_fix_fn=Off()).handle_minute()
    assert frame["open"].tolist() == [1.0, 2.0, 3.0]


# ------------------------------------------------------------------ frames

def odd_answers():
    yield "m", QuoteService()._stock(_query("m"))
    yield "d", QuoteService()._stock(_query("d"))
    yield "m", xml_answer([("600000", [bar("3403150930"), [("1", "bad"), ("7", "1")]])])       # a time missing
    yield "m", xml_answer([("600000", [bar("3403150930"), [("1", "3403150931")]])])            # fields missing
    yield "m", xml_answer([("600000", [bar("3403150930"), [("1", "3403150931"), ("7", None)]])])
    yield "m", xml_answer([(None, [bar("3403150930")])])
    yield "m", xml_answer([("600000", [[("1", "3403150930"), ("7", None)], [("1", "3403150931"), ("7", None)]])])
    yield "m", xml_answer([("600000", [[("7", "1")], [("11", "2")]])])
    yield "m", xml_answer([("600000", [[("1", "3413150930"), ("7", "1")]])])  # month 13: the parser judges
    yield "d", xml_answer([("600000", [[("1", None), ("7", "1")], [("1", "20240315"), ("7", "2")]])])  # NaT


def _query(freq):
    from fakes.quotes import Query
    datetime_param = "12289(130250752-130251712)" if freq == "m" else "16384(20240311-20240315)"
    return Query("quotation-level2.quota", "dravik",
                 {"method": "quote", "codelist": "SH(600000)", "datetime": datetime_param,
                  "datatype": "5,1,7,8,9,11,13,19"})


@pytest.mark.parametrize("freq, answer", list(odd_answers()))
def test_frame_is_the_frame_of_the_records(stock, freq, answer):
    """With or without a fix function, the frame is pandas' own frame of the
    records."""
    rows = []
    keep = lambda row, last_symbol_dict: rows.append(dict(row)) or row  # noqa: E731
    with_fix = stock(answer, data_fix_fn=keep).handle_minute(freq)
    plain = stock(answer).handle_minute(freq)
    assert_frame_equal(plain, pd.DataFrame(rows))
    assert_frame_equal(with_fix, pd.DataFrame(rows))


def test_field_named_ticker_replaces_the_code(stock):
    """Only the field table names the columns: a field called "ticker"
    overwrites the code, with or without a fix function."""
    rows = []
    keep = lambda row, last_symbol_dict: rows.append(dict(row)) or row  # noqa: E731
    answer = xml_answer([("600000", three_bars())])
    frames = []
    for fix in (None, keep):
        req = stock(answer, data_fix_fn=fix)
        req.fields = ["code", "ticker", "open", "high", "low", "close", "volume", "turnover"]
        frames.append(req.handle_minute())
    assert rows[0]["ticker"] == pd.Timestamp("2024-03-15 09:30")
    for frame in frames:
        assert list(frame.columns) == ["ticker", "open", "close"]
        assert_frame_equal(frame, pd.DataFrame(rows))


def test_records_changed_while_pandas_is_asked(py):
    """The frame is made of the records as they are once pandas has been
    consulted, even when that consultation changes them."""
    out = py("""
        import pandas as pd
        import pandas._config.config as cf
        from korvane.mod.stock.data import livequotes as lq
        from fakes.quotes import xml_answer
        from vlquant.model.instrument import Instrument

        class Api(object):
            def ordnax_request(self, **kwargs):
                return xml_answer([("600000", [[("1", "3403150930"), ("7", str(10.5 + k))] for k in range(3)])])

        kept = []

        def fix(row, last_symbol_dict):
            row = dict(row, extra=len(kept) + 1000.125, name="n%d" % len(kept) * 3)
            kept.append(row)
            return row

        class Meddler(object):
            def __bool__(self):
                for row in kept:
                    row.clear()
                junk = [float(i) + 0.25 for i in range(1000)], ["z%d" % i * 3 for i in range(1000)]
                return False

        lq.vl_api = Api()
        req = lq.StockBaseDataRequest(Instrument({"order_book_id": "600000.XSHG", "listed_date": "1999-11-10",
                                                  "de_listed_date": "0000-00-00"}), data_fix_fn=fix)
        req.set_start("20240315093000")
        req.set_end("20240315150000")
        cf._global_config["future"]["infer_string"] = Meddler()
        frame = req.handle_minute()
        cf._global_config["future"]["infer_string"] = False
        print(frame.shape, kept)
    """, check=False)
    assert (out.returncode, out.stdout.strip()) == (0, "(3, 0) [{}, {}, {}]"), out.stderr


@pytest.mark.parametrize("plain_only", [True, False])
def test_frame_of_fixed_records_of_every_kind(stock, plain_only):
    """Columns that fix functions add, of any kind, come out as pandas makes them."""
    import numpy as np

    def fix(row, last_symbol_dict):
        k = len(rows)
        row = dict(row, i=k - 1, b=bool(k % 2), s="第%d" % k, np64=np.float64(k) / 2,
                   when=pd.Timestamp("2024-03-15 09:30") + pd.Timedelta(minutes=k))
        if k % 2:
            row["sometimes"] = 1.0
        if not plain_only:
            row.update(f32=np.float32(k), big=2 ** 64 + k, mixed=k if k % 2 else k + 0.5, none_only=None,
                       tz=pd.Timestamp("2024-03-15", tz="Asia/Shanghai"), nested=[k])
        rows.append(row)
        return row
    rows = []
    frame = stock(xml_answer([("600000", three_bars())]), data_fix_fn=fix).handle_minute()
    want = pd.DataFrame(rows)
    assert_frame_equal(frame, want)
    assert list(frame.dtypes) == list(want.dtypes)
