"""Dispatch by instrument type and frequency, and the six fetches around a
runner that stands in for the quote requests."""
import numpy as np
import pandas as pd
import pytest

from quotation.fields import (OPTION_DAILY_FIELDS, STOCK_DAILY_FIELDS, STOCK_MINUTE_FIELDS,
                              held, make_inst)

TYPES = {
    "stock": "stock", "fund": "stock", "etf": "stock", "lof": "stock", "qdii": "stock", "fja": "stock",
    "fjb": "stock", "index": "stock", "repo": "stock", "cbond": "stock",
    "futures": "futures", "commodity_futures": "futures", "bond_futures": "futures", "option": "option",
}


@pytest.fixture
def fetches(qg, monkeypatch):
    """The six fetch functions replaced by recorders that answer "answer"."""
    calls = []
    for asset in ("stock", "futures", "option"):
        for freq in ("minute", "daily"):
            name = "%s_%s_quotation_get" % (asset, freq)

            def record(*args, _name=name, **kwargs):
                calls.append((_name, args, kwargs))
                return "answer"
            monkeypatch.setattr(qg, name, record)
    return calls


@pytest.mark.parametrize("type_", sorted(TYPES))
@pytest.mark.parametrize("fre, freq", [("1d", "daily"), ("1m", "minute"), ("1D", "minute"), (" 1d", "minute"),
                                       (None, "minute"), (1, "minute")])
def test_dispatch_by_type_and_frequency(qg, fetches, type_, fre, freq):
    inst = make_inst("X", type_)
    rows, fields = np.zeros((1, 1)), ["trade_date"]
    assert qg.quotation_get_remote(inst, "s", "e", rows, fre, fields) == "answer"
    ((name, args, kwargs),) = fetches
    assert name == "%s_%s_quotation_get" % (TYPES[type_], freq)
    assert kwargs == {} and args[:3] == (inst, "s", "e") and args[3] is fields and args[4] is rows


def test_dispatch_takes_its_arguments_by_name(qg, fetches):
    inst, rows = make_inst(), np.zeros((1, 1))
    assert qg.quotation_get_remote(fields=["trade_date"], fre="1d", last_data=rows, end_date="e", start_date="s",
                                   instrument=inst) == "answer"
    assert fetches[0][0] == "stock_daily_quotation_get"


def test_an_unknown_type_logs_an_empty_reason_and_returns_the_rows(qg, fetches, syslog, extras):
    rows = np.zeros((2, 1))
    assert qg.quotation_get_remote(make_inst("X", "warrant"), "20240315 09:30:00", "20240315 15:00:00", rows, "1d",
                                   ["trade_date"]) is rows
    assert fetches == []
    assert extras("quotation_get_remote_fail") == [{"symbol": "X", "start_date": "20240315 09:30:00",
                                                    "end_date": "20240315 15:00:00", "reason": ""}]
    assert [lv for (lv, _m, _e) in syslog.records] == ["error"]


def test_a_failure_logs_one_line_with_its_keys_in_order(qg, monkeypatch, syslog, extras):
    def fail(*args):
        raise ValueError("no such column: 'factor'")
    monkeypatch.setattr(qg, "stock_minute_quotation_get", fail)
    rows = np.zeros((1, 1))
    start = pd.Timestamp("2024-03-15 09:30")
    assert qg.quotation_get_remote(make_inst(), start, 20240315, rows, "1m", ["trade_date"]) is rows
    (extra,) = extras("quotation_get_remote_fail")
    assert list(extra) == ["symbol", "start_date", "end_date", "reason"]
    assert extra == {"symbol": "600000.XSHG", "start_date": "2024-03-15 09:30:00", "end_date": "20240315",
                     "reason": "no such column: 'factor'"}
    assert len(syslog.records) == 1


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_propagate(qg, monkeypatch, syslog, exc):
    def stop(*args):
        raise exc()
    monkeypatch.setattr(qg, "futures_minute_quotation_get", stop)
    with pytest.raises(exc):
        qg.quotation_get_remote(make_inst("RB2405", "futures"), "s", "e", np.zeros((1, 1)), "1m", ["trade_date"])
    assert list(syslog.records) == []


def test_an_error_while_logging_propagates(qg, monkeypatch):
    class NoId(object):
        enum_type = property(lambda self: (_ for _ in ()).throw(NotImplementedError()))
    with pytest.raises(AttributeError):
        qg.quotation_get_remote(NoId(), "s", "e", np.zeros((1, 1)), "1d", ["trade_date"])


# ------------------------------------------------------------------ the fetches

class Runner(object):
    """Stands in for RealData and the request: get_livequotes passes the
    prepared records through the request's fix function as the requests do
    (the stock and option requests hand the previous kept record) and answers
    their frame."""
    made = []
    records = []
    frame = None

    def __init__(self, logger, request):
        self.logger, self.request = logger, request
        Runner.made.append(self)

    def get_livequotes(self, start, end, date_type):
        self.args = (start, end, date_type)
        if Runner.frame is not None:
            return Runner.frame
        fix, rows, previous = self.request.kwargs.get("data_fix_fn"), [], {}
        for rec in Runner.records:
            rec = dict(rec)
            try:
                kept = fix(rec) if self.request.kind == "futures" else fix(rec, last_symbol_dict=previous)
            except Exception:
                continue
            previous = kept
            rows.append(kept)
        return pd.DataFrame(rows)


def request_class(kind):
    class Request(object):
        def __init__(self, instrument, **kwargs):
            self.instrument, self.kwargs, self.kind = instrument, kwargs, kind
    return Request


@pytest.fixture
def runner(qg, monkeypatch, syslog):
    Runner.made, Runner.records, Runner.frame = [], [], None
    monkeypatch.setattr(qg, "RealData", Runner)
    for kind, name in (("stock", "StockBaseDataRequest"), ("futures", "FutureBaseDataRequest"),
                       ("option", "OptionBaseDataRequest")):
        monkeypatch.setattr(qg, name, request_class(kind))
    monkeypatch.setattr(qg, "_real_factor", lambda symbol: {"600000.XSHG": 1.5}.get(symbol))
    monkeypatch.setattr(qg, "_real_pre_field", lambda symbol: (lambda x: x - 0.5))
    return Runner


def bar(when, **values):
    r = {"ticker": "600000", "trade_date": pd.Timestamp(when), "open": 10.0, "high": 10.2, "low": 9.8,
         "close": 10.1, "volume": 100.0, "turnover": 1010.0}
    r.update(values)
    return r


def test_stock_minute_fetch(qg, runner):
    inst = make_inst()
    rows = np.vstack([held(STOCK_MINUTE_FIELDS, close=9.0), held(STOCK_MINUTE_FIELDS, close=10.0, factor=1.2)])
    runner.records = [bar("2024-03-15 09:30"), bar("2024-03-15 09:31"), bar("2024-03-15 09:32", close=10.3)]
    fields = list(STOCK_MINUTE_FIELDS)
    out = qg.stock_minute_quotation_get(inst, "2024-03-15 09:30:00", "2024-03-15 15:00:00", fields, rows)
    (run,) = runner.made
    assert run.logger is qg.system_log and run.args == (pd.Timestamp("2024-03-15 09:30"),
                                                         pd.Timestamp("2024-03-15 15:00"), "minute")
    fix = run.request.kwargs["data_fix_fn"]
    assert fix.func is qg._data_fix and set(fix.keywords) == {"last_data", "rm_mins"}
    assert fix.keywords["rm_mins"] == ["0930"] and fix.args == ()
    d = fix.keywords["last_data"]
    assert list(d) == STOCK_MINUTE_FIELDS + ["order_book_id"]
    assert d["close"] == 10.0 and d["factor"] == 1.5 and d["order_book_id"] == "600000.XSHG"
    assert out.shape == (4, 10) and out.dtype == np.float64 and fields == STOCK_MINUTE_FIELDS
    assert (out[:2] == rows).all()
    assert out[2:, 0].tolist() == [float(pd.Timestamp("2024-03-15 09:31").value),
                                   float(pd.Timestamp("2024-03-15 09:32").value)]   # no 09:30 bar
    assert out[2:, STOCK_MINUTE_FIELDS.index("factor")].tolist() == [1.5, 1.5]
    assert out[2:, STOCK_MINUTE_FIELDS.index("close")].tolist() == [10.1, 10.3]


@pytest.mark.parametrize("factor, expected", [(1.5, 1.5), (0.0, 1.2), (None, 1.2)])
def test_stock_factor_falls_back_to_the_held_one(qg, runner, monkeypatch, factor, expected):
    monkeypatch.setattr(qg, "_real_factor", lambda symbol: factor)
    runner.records = [bar("2024-03-15 09:31")]
    out = qg.stock_minute_quotation_get(make_inst(), "20240315", "20240315", STOCK_MINUTE_FIELDS,
                                        held(STOCK_MINUTE_FIELDS, factor=1.2))
    assert runner.made[0].request.kwargs["data_fix_fn"].keywords["last_data"]["factor"] == expected
    assert out[-1, STOCK_MINUTE_FIELDS.index("factor")] == expected


def test_stock_factor_without_a_held_factor_is_none(qg, runner, monkeypatch):
    monkeypatch.setattr(qg, "_real_factor", lambda symbol: None)
    runner.frame = pd.DataFrame()
    names = ["trade_date", "factor", "close"]
    qg.stock_daily_quotation_get(make_inst(), "20240315", "20240315", names, np.zeros((1, 1)))
    d = runner.made[0].request.kwargs["data_fix_fn"].keywords["last_data"]
    assert d == {"trade_date": 0.0, "order_book_id": "600000.XSHG", "factor": None}


def test_stock_daily_fetch(qg, runner):
    rows = held(STOCK_DAILY_FIELDS, close=10.0, high_limit=11.0, is_st=0.0)
    runner.records = [bar("2024-03-15 15:00")]
    out = qg.stock_daily_quotation_get(make_inst(), "2024-03-15", "2024-03-15", STOCK_DAILY_FIELDS, rows)
    run = runner.made[0]
    assert run.args[2] == "daily"
    fix = run.request.kwargs["data_fix_fn"]
    assert set(fix.keywords) == {"last_data"} and "pre_field_fn" in fix.keywords["last_data"]
    new = dict(zip(STOCK_DAILY_FIELDS, out[-1]))
    assert new["trade_date"] == float(pd.Timestamp("2024-03-15").value)      # midnight of its day
    assert new["prev_close"] == 9.5 and new["high_limit"] == 11.0 and new["factor"] == 1.5


def test_stock_fetches_without_factor_or_prev_close_ask_for_neither(qg, runner, monkeypatch):
    def never(symbol):
        raise AssertionError("not asked")
    monkeypatch.setattr(qg, "_real_factor", never)
    monkeypatch.setattr(qg, "_real_pre_field", never)
    runner.records = [bar("2024-03-15")]
    out = qg.stock_daily_quotation_get(make_inst(), "20240315", "20240315", ["trade_date"], np.array([[0]]))
    assert runner.made[0].request.kwargs["data_fix_fn"].keywords["last_data"] == {
        "trade_date": 0, "order_book_id": "600000.XSHG"}
    assert out.tolist() == [[0], [pd.Timestamp("2024-03-15").value]] and out.dtype == np.int64


def test_the_minute_fetch_asks_for_no_previous_close_rule(qg, runner, monkeypatch):
    monkeypatch.setattr(qg, "_real_pre_field", lambda s: pytest.fail("asked"))
    runner.frame = pd.DataFrame()
    qg.stock_minute_quotation_get(make_inst(), "20240315", "20240315", STOCK_DAILY_FIELDS, held(STOCK_DAILY_FIELDS))
    assert "pre_field_fn" not in runner.made[0].request.kwargs["data_fix_fn"].keywords["last_data"]


def test_stock_base(qg, runner):
    runner.frame = "frame"
    inst = make_inst()
    assert qg.stock_base(inst, "20240315 09:30:00", "20240315 15:00:00", "daily", data_fix_fn=len, x=1) == "frame"
    (run,) = runner.made
    assert run.request.instrument is inst and run.request.kwargs == {"data_fix_fn": len, "x": 1}
    assert run.args == (pd.Timestamp("2024-03-15 09:30"), pd.Timestamp("2024-03-15 15:00"), "daily")
    qg.stock_base(inst, "20240315", "20240315")
    assert runner.made[1].args[2] == "minute"
    with pytest.raises(TypeError):
        qg.stock_base(inst, 1, 2, "minute", 5)


@pytest.mark.parametrize("fn, kind, date_type", [
    ("futures_minute_quotation_get", "futures", "minute"), ("futures_daily_quotation_get", "futures", "daily"),
    ("option_minute_quotation_get", "option", "minute"), ("option_daily_quotation_get", "option", "daily"),
])
def test_derivative_fetches_build_their_request(qg, runner, fn, kind, date_type):
    runner.frame = pd.DataFrame()
    inst = make_inst("RB2405", "futures")
    rows = np.array([[1.0, 2.0, 3.0]])
    assert getattr(qg, fn)(inst, "2024-03-15", "2024-03-15 15:00", ["trade_date", "close"], rows) is rows
    (run,) = runner.made
    assert run.request.kind == kind and run.request.instrument is inst and run.logger is qg.system_log
    fix = run.request.kwargs["data_fix_fn"]
    assert fix.func is getattr(qg, "_data_%s_fix" % ("future" if kind == "futures" else "option"))
    assert fix.keywords == {"last_data": {"trade_date": 1.0, "close": 2.0}}       # the shorter side
    assert run.args == (pd.Timestamp("2024-03-15"), pd.Timestamp("2024-03-15 15:00"), date_type)


def test_futures_minute_fetch_drops_the_opening_bar_once(qg, runner):
    runner.records = [dict(bar("2024-03-15 09:00"), open_interest=5.0), dict(bar("2024-03-15 09:01"), open_interest=6.0),
                      dict(bar("2024-03-15 09:30"), open_interest=7.0)]
    inst = make_inst("RB2405", "futures")
    names = ["trade_date", "close", "open_interest", "pos_change"]
    out = qg.futures_minute_quotation_get(inst, "20240315", "20240315", names,
                                          held(names, open_interest=4.0))
    assert [pd.Timestamp(int(t)).strftime("%H%M") for t in out[1:, 0]] == ["0901", "0930"]
    assert out[1:, 3].tolist() == [2.0, 3.0]
    assert runner.made[0].request.kwargs["data_fix_fn"].keywords["last_data"]["rm_before_dt"] is True
    again = qg.futures_minute_quotation_get(inst, "20240315", "20240315", names, held(names, open_interest=4.0))
    assert (again == out).all()     # the next fetch starts without the marker


def test_option_daily_time_is_the_date_column(qg, runner):
    runner.records = [dict(bar("2024-03-15 15:00"), settle=0.2)]
    out = qg.option_daily_quotation_get(make_inst("10006789.XSHG", "option"), "20240315", "20240315",
                                        OPTION_DAILY_FIELDS, held(OPTION_DAILY_FIELDS))
    assert out[-1, 0] == float(pd.Timestamp("2024-03-15").value)


@pytest.mark.parametrize("frame", [pd.DataFrame(), pd.DataFrame(index=[0, 1])])
@pytest.mark.parametrize("fn", ["stock_minute_quotation_get", "stock_daily_quotation_get",
                                "futures_daily_quotation_get", "option_minute_quotation_get"])
def test_an_empty_answer_returns_the_held_rows_themselves(qg, runner, frame, fn):
    runner.frame = frame
    rows = held(STOCK_DAILY_FIELDS)
    fields = list(STOCK_DAILY_FIELDS)
    assert getattr(qg, fn)(make_inst(), "20240315", "20240315", fields, rows) is rows
    assert qg.quotation_get_remote(make_inst(), "20240315", "20240315", rows, "1d", fields) is rows
    assert fields == STOCK_DAILY_FIELDS


def test_a_none_answer_returns_the_held_rows(qg, runner, monkeypatch):
    monkeypatch.setattr(Runner, "get_livequotes", lambda self, *a: None)
    rows = np.zeros((1, 2))
    assert qg.futures_minute_quotation_get(make_inst(), "20240315", "20240315", ["trade_date", "close"], rows) is rows


@pytest.mark.parametrize("columns, held_dtype, expected_dtype", [
    ({"trade_date": ["2024-03-15 09:31"], "close": [10.5]}, np.float64, np.float64),
    ({"trade_date": ["2024-03-15 09:31"], "close": [10]}, np.int64, np.int64),
    ({"trade_date": ["2024-03-15 09:31"], "close": [10]}, np.float64, np.float64),
    ({"trade_date": ["2024-03-15 09:31"], "close": [10.5]}, np.int64, np.float64),
    ({"trade_date": ["2024-03-15 09:31"], "close": [np.float32(10.5)]}, np.int32, np.float64),
    ({"trade_date": ["2024-03-15 09:31"], "close": ["x"]}, np.float64, object),
])
def test_the_new_block_follows_numpy_promotion(qg, runner, columns, held_dtype, expected_dtype):
    frame = pd.DataFrame(columns)
    frame["trade_date"] = pd.to_datetime(frame["trade_date"])
    runner.frame = frame
    rows = np.array([[0, 1]], dtype=held_dtype)
    out = qg.futures_minute_quotation_get(make_inst(), "20240315", "20240315", ["trade_date", "close"], rows)
    assert out.dtype == expected_dtype
    ns = pd.Timestamp("2024-03-15 09:31").value
    assert out[1, 0] == ns and (out[1, 0] == float(ns))
    assert out[1, 1] == columns["close"][0]


def test_result_columns_follow_the_names(qg, runner):
    runner.frame = pd.DataFrame({"close": [10.5], "volume": [7.0], "trade_date": [pd.Timestamp("2024-03-15 09:31")]})
    out = qg.futures_minute_quotation_get(make_inst(), "20240315", "20240315", ["volume", "trade_date", "close"],
                                          np.zeros((1, 3)))
    assert out[1].tolist() == [7.0, float(pd.Timestamp("2024-03-15 09:31").value), 10.5]


@pytest.mark.parametrize("frame, names, rows, error", [
    (pd.DataFrame({"close": [1.0]}), ["close"], np.zeros((1, 1)), KeyError),                  # no time column
    (pd.DataFrame({"trade_date": [pd.Timestamp(0)], "close": [1.0]}), ["trade_date", "volume"], np.zeros((1, 2)),
     KeyError),                                                                                # a name not held
    (pd.DataFrame({"trade_date": [pd.Timestamp(0)], "close": [1.0]}), ["trade_date", "close"], np.zeros((1, 3)),
     ValueError),                                                                              # column counts
    (pd.DataFrame({"trade_date": ["soon"], "close": [1.0]}), ["trade_date"], np.zeros((1, 1)), ValueError),
])
def test_failures_propagate_from_the_fetch(qg, runner, frame, names, rows, error):
    runner.frame = frame
    with pytest.raises(error):
        qg.futures_minute_quotation_get(make_inst(), "20240315", "20240315", names, rows)


def test_no_held_row_fails_before_any_request(qg, runner, syslog, extras):
    rows = np.zeros((0, 10))
    with pytest.raises(IndexError):
        qg.stock_minute_quotation_get(make_inst(), "20240315", "20240315", STOCK_MINUTE_FIELDS, rows)
    assert qg.quotation_get_remote(make_inst(), "20240315", "20240315", rows, "1m", STOCK_MINUTE_FIELDS) is rows
    assert runner.made == [] and len(extras("quotation_get_remote_fail")) == 1


def test_one_name_one_column(qg, runner):
    runner.records = [bar("2024-03-15 09:31")]
    out = qg.quotation_get_remote(make_inst(), "20240315", "20240315", np.array([[0.0]]), "1m", ["trade_date"])
    assert out.shape == (2, 1)
    assert runner.made[0].request.kwargs["data_fix_fn"].keywords["last_data"] == {
        "trade_date": 0.0, "order_book_id": "600000.XSHG"}


@pytest.mark.parametrize("case", ["new rows", "empty", "unknown type", "failure"])
def test_the_callers_names_are_never_changed(qg, runner, extras, case):
    fields = list(STOCK_MINUTE_FIELDS)
    inst = make_inst("X", "warrant") if case == "unknown type" else make_inst()
    runner.records = [bar("2024-03-15 09:31")] if case == "new rows" else []
    runner.frame = pd.DataFrame() if case == "empty" else None
    rows = held(STOCK_MINUTE_FIELDS) if case != "failure" else np.zeros((0, 10))   # no held row
    out = qg.quotation_get_remote(inst, "20240315", "20240315", rows, "1m", fields)
    assert fields == STOCK_MINUTE_FIELDS and (out is rows) == (case != "new rows")
    assert len(extras("quotation_get_remote_fail")) == (case in ("unknown type", "failure"))


def test_fetches_take_their_arguments_by_name(qg, runner):
    runner.records = [bar("2024-03-15 09:31")]
    rows = held(["trade_date", "close"])
    out = qg.stock_minute_quotation_get(last_data=rows, field=["trade_date", "close"], end_dt="20240315",
                                        start_dt="20240315", instrument=make_inst())
    assert out.shape == (2, 2) and out[1, 1] == 10.1
