"""The whole road of a bar request: request -> vl_api -> HTTP -> fake quote
service -> parse -> fix function -> frame, for each asset class."""
import pandas as pd
import pytest

from fakes.quotes import QuoteService, bar_value, packed_minute
from vlquant.utils.logger import system_log


@pytest.fixture
def road(lq, webapi, api_client, monkeypatch, syslog):
    """The module's vl_api is a logged-in client of the fake web API, whose
    ordnax_request is answered by the fake quote services."""
    monkeypatch.setattr(lq, "vl_api", api_client)
    service = QuoteService()
    webapi.on_call("ordnax_request", service)
    return service


def fetch(lq, request, start, end, date_type):
    return lq.RealData(system_log, request).get_livequotes(pd.Timestamp(start), pd.Timestamp(end), date_type)


def test_stock_minute_and_daily(lq, road, webapi, extras):
    from korvane.mod.stock.model import Instrument
    inst = Instrument({"order_book_id": "600000.XSHG", "listed_date": "1999-11-10", "de_listed_date": "0000-00-00",
                       "type": "CS", "symbol_hq": "600000", "market_hq": "SH"})
    seen = []

    def fix(row, last_symbol_dict):
        seen.append(last_symbol_dict.get("trade_date"))
        if row["trade_date"].minute % 2:
            raise ValueError("useless value.")  # drop the odd minutes
        return dict(row, order_book_id="600000.XSHG")

    frame = fetch(lq, lq.StockBaseDataRequest(inst, data_fix_fn=fix), "2024-03-15 09:30", "2024-03-15 00:00",
                  "minute")
    (call,) = webapi.calls("ordnax_request")
    assert call == {"service": "quotation-level2.quota", "url": "dravik",
                    "data": {"method": "quote", "codelist": "SH(600000)", "datetime": "12289(130251358-130252283)",
                             "datatype": "5,1,7,8,9,11,13,19"}}
    assert list(call["data"]) == ["method", "codelist", "datetime", "datatype"]
    assert len(frame) == 120 and len(seen) == 240
    first = pd.Timestamp("2024-03-15 09:32")
    assert frame["trade_date"].iloc[0] == first and seen[:3] == [None, None, first]
    assert frame["close"].iloc[0] == bar_value("600000", first, "11")
    assert list(frame.columns) == ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover",
                                   "order_book_id"]
    assert extras("get_data_real_start")[0]["end"] == "20240315235900"
    assert len(extras("get_livequotes_end")) == 1

    daily = fetch(lq, lq.StockBaseDataRequest(inst), "2024-03-11", "2024-03-15 15:00", "daily")
    assert webapi.calls("ordnax_request")[1]["data"]["datetime"] == "16384(20240311-20240315)"
    assert daily["trade_date"].tolist() == list(pd.date_range("2024-03-11", "2024-03-15"))


@pytest.mark.parametrize("market, service, times", [
    ("SHFE", "cnfutures.quota", "text"),
    ("UGFF", "zelhq-serv-ugf", "packed"),
])
def test_futures_minute_and_daily(lq, road, webapi, instrument, market, service, times):
    inst = instrument("RB2405", symbol_hq="rb2405", market_hq=market)
    frame = fetch(lq, lq.FutureBaseDataRequest(inst, data_fix_fn=lambda row: dict(row, fixed=1)),
                  "2024-03-15 09:30", "2024-03-15 10:00", "minute")
    call = webapi.calls("ordnax_request")[0]
    assert call == {"service": service, "url": "quote",
                    "data": {"method": "quote", "codelist": market + "(rb2405)",
                             "datetime": "12289(%d-%d)" % (packed_minute(pd.Timestamp("2024-03-15 09:30")),
                                                           packed_minute(pd.Timestamp("2024-03-15 10:00"))),
                             "datatype": "1,7,8,9,11,13,19,14,15,18,65"}}
    assert road.queries[0].service == service
    assert len(frame) == 30 and frame["fixed"].eq(1).all()
    assert frame["trade_date"].iloc[-1] == pd.Timestamp("2024-03-15 10:00")
    assert list(frame.columns) == ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover",
                                   "out_size", "in_size", "deal_cnt", "open_interest", "fixed"]
    assert frame["open_interest"].iloc[0] == bar_value("rb2405", pd.Timestamp("2024-03-15 09:31"), "65")

    daily = fetch(lq, lq.FutureBaseDataRequest(inst), "2024-03-14", "2024-03-15", "daily")
    assert webapi.calls("ordnax_request")[1]["data"]["datatype"] == "1,7,8,9,11,13,19,65,72,54"
    assert daily["settle"].tolist() == [bar_value("rb2405", d, "72") for d in pd.date_range("2024-03-14", "2024-03-15")]


def test_option_minute_and_daily(lq, road, webapi, instrument):
    inst = instrument("10006789.XSHG", symbol_hq="10006789", market_hq="SH")
    chain = []

    def fix(row, last_symbol_dict):
        chain.append(last_symbol_dict)
        return dict(row, prev_close=last_symbol_dict.get("close"))
    frame = fetch(lq, lq.OptionBaseDataRequest(inst, data_fix_fn=fix), "2024-03-15 13:00", "2024-03-15 15:00",
                  "minute")
    call = webapi.calls("ordnax_request")[0]
    assert (call["service"], call["url"]) == ("serv-shoptions.quota", "dravik")
    assert list(call["data"].items())[1:] == [("codelist", "SH(10006789)"),
                                              ("datetime", "12289(130251584-130251712)"),
                                              ("datatype", "1,7,8,9,11,13,18,19,72")]
    assert len(frame) == 120 and chain[0] == {}
    assert frame["prev_close"].iloc[1] == frame["close"].iloc[0]
    assert frame["ticker"].iloc[0] == "10006789"

    daily = fetch(lq, lq.OptionBaseDataRequest(inst), "2024-03-15", "2024-03-15", "daily")
    assert daily["trade_date"].tolist() == [pd.Timestamp("2024-03-15")]


def test_refused_stock_call_is_tried_three_times(lq, road, webapi, instrument, extras):
    from korvane.utils.exception import APIException
    webapi.on_call("ordnax_request", "行情服务错误", encoding="raw", status=500)
    with pytest.raises(APIException):
        fetch(lq, lq.StockBaseDataRequest(instrument("600000.XSHG")), "2024-03-15", "2024-03-15 15:00", "minute")
    assert len(webapi.calls("ordnax_request")) == 3
    assert [e["times"] for e in extras("get_livequotes_retry")] == [1, 2, 3]
    assert extras("get_livequotes_end") == []


def test_refused_futures_call_gives_an_empty_frame_at_once(lq, road, webapi, instrument, extras):
    webapi.on_call("ordnax_request", "行情服务错误", encoding="raw", status=500)
    frame = fetch(lq, lq.FutureBaseDataRequest(instrument("RB2405", market_hq="SHFE")), "2024-03-15",
                  "2024-03-15 15:00", "minute")
    assert frame.shape == (0, 0)
    assert len(webapi.calls("ordnax_request")) == 1 and extras("get_livequotes_retry") == []


def test_malformed_answer_is_retried(lq, road, webapi, instrument, extras):
    road.override("quotation-level2.quota", b"<Response><DataResult>")
    with pytest.raises(SyntaxError):
        fetch(lq, lq.StockBaseDataRequest(instrument("600000.XSHG")), "2024-03-15", "2024-03-15 15:00", "daily")
    assert len(extras("get_livequotes_end")) == 3 and len(extras("get_livequotes_retry")) == 3


@pytest.mark.parametrize("slow_import, call", [
    ("pandas", "lq._convert_dt(130251358, 1)"),
    ("pyexpat", "lq.OptionBaseDataRequest(Code()).parse_result(ANSWER)"),
])
def test_first_use_from_several_threads(py, slow_import, call):
    """Threads that meet in the first use of the module's helpers all get
    their answer, also while one of them waits for a library's import."""
    out = py("""
        import faulthandler, sys, threading, time
        faulthandler.dump_traceback_later(10, exit=True)
        from korvane.mod.stock.data import livequotes as lq
        assert "pandas" not in sys.modules and "pyexpat" not in sys.modules

        class SlowImport(object):
            def find_spec(self, name, path=None, target=None):
                if name == %r:
                    time.sleep(0.5)
                return None
        sys.meta_path.insert(0, SlowImport())

        class Code(object):
            order_book_id = "10006789.XSHG"
        ANSWER = b'<R><DataResult><CodeIndex Code="1"><Record><Item Id="7"><Value>1</Value></Item></Record>' \\
                 b'</CodeIndex></DataResult></R>'
        answers = []
        threads = [threading.Thread(target=lambda: answers.append(str(%s))) for _ in range(4)]
        for t in threads:
            t.start()
            time.sleep(0.05)
        for t in threads:
            t.join()
        print(len(set(answers)), len(answers))
    """ % (slow_import, call), check=False)
    assert (out.returncode, out.stdout.split()) == (0, ["1", "4"]), out.stderr[-2000:]
