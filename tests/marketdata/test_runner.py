"""RealData: range normalisation, log lines, three attempts, empty frames,
cache hooks and the JSON form of a frame."""
import json

import pandas as pd
import pytest


class Log(object):
    def __init__(self):
        self.lines = []

    def info(self, message, extra):
        self.lines.append(("info", message, extra))

    def warn(self, message, extra):
        self.lines.append(("warn", message, extra))


class Request(object):
    """A request whose handlers answer (or raise) from a list."""

    def __init__(self, *outcomes, type="stock", symbol="SH(600000)"):
        self.outcomes = list(outcomes)
        self.type, self.symbol = type, symbol
        self.ranges, self.handled = [], []

    def set_start(self, start):
        self.ranges.append(("start", start))

    def set_end(self, end):
        self.ranges.append(("end", end))

    def _next(self, name):
        self.handled.append(name)
        outcome = self.outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    def handle_daily(self):
        return self._next("daily")

    def handle_minute(self):
        return self._next("minute")


BARS = pd.DataFrame({"trade_date": [pd.Timestamp("2024-01-02 09:31")], "close": [10.0]})


@pytest.fixture
def run(lq):
    def go(request, start="2024-01-02 09:30:00", end="2024-01-02 15:00:00", date_type="minute"):
        log = Log()
        runner = lq.RealData(log, request)
        result = runner.get_livequotes(pd.Timestamp(start), pd.Timestamp(end), date_type)
        return result, log
    return go


def test_attributes(lq):
    req, log = Request(), Log()
    runner = lq.RealData(log, req)
    assert list(vars(runner).items()) == [("key_format", "real_{date_type}_{symbol}"), ("request", req),
                                          ("logger", log)]


@pytest.mark.parametrize("date_type, start, end, want", [
    ("minute", "2024-01-02 09:30:00", "2024-01-02 00:00:00", ("20240102093000", "20240102235900")),
    ("minute", "2024-01-02 09:30:00", "2024-01-02 00:00:45", ("20240102093000", "20240102235945")),
    ("minute", "2024-01-02 09:30:00", "2024-01-02 14:00:00", ("20240102093000", "20240102140000")),
    ("minute", "2024-01-02 09:30:00", "2024-01-02 00:30:00", ("20240102093000", "20240102003000")),
    ("daily", "2024-01-02 09:30:00", "2024-01-02 15:30:00", ("20240102093000", "20240102000000")),
    ("daily", "2024-01-02 09:30:00", "2024-01-02 15:30:45", ("20240102093000", "20240102000045")),
])
def test_range_and_start_line(run, date_type, start, end, want):
    req = Request(BARS, type="futures", symbol="SHFE(rb2405)")
    result, log = run(req, start, end, date_type)
    assert result is BARS
    assert req.ranges == [("start", want[0]), ("end", want[1])]
    assert req.handled == [date_type]
    assert log.lines == [("info", "get_data_real_start",
                          {"freType": date_type, "tradeType": "futures", "getDataWay": "http",
                           "symbol": "SHFE(rb2405)", "start": want[0], "end": want[1]})]
    assert list(log.lines[0][2]) == ["freType", "tradeType", "getDataWay", "symbol", "start", "end"]


def test_two_failures_then_an_answer(run):
    result, log = run(Request(ValueError("boom 1"), RuntimeError("boom 2"), BARS, type="option"))
    assert result is BARS
    assert [line[1:] for line in log.lines[1:]] == [
        ("get_livequotes_retry", {"times": 1, "reason": "boom 1", "tradeType": "option"}),
        ("get_livequotes_retry", {"times": 2, "reason": "boom 2", "tradeType": "option"})]
    assert list(log.lines[1][2]) == ["times", "reason", "tradeType"]


def test_three_failures_raise_the_third(lq):
    third = KeyError("third")
    req = Request(ValueError("1"), ValueError("2"), third)
    log = Log()
    with pytest.raises(KeyError) as info:
        lq.RealData(log, req).get_livequotes(pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-02 15:00"), "minute")
    assert info.value is third
    assert [extra["times"] for _, msg, extra in log.lines if msg == "get_livequotes_retry"] == [1, 2, 3]
    assert len(req.handled) == 3


def test_unknown_date_type(lq):
    req, log = Request(), Log()
    with pytest.raises(NotImplementedError):
        lq.RealData(log, req).get_livequotes(pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-02"), "weekly")
    assert [msg for _, msg, _ in log.lines] == ["get_data_real_start"] + ["get_livequotes_retry"] * 3
    assert [extra["reason"] for _, msg, extra in log.lines[1:]] == ["", "", ""]
    assert req.handled == []


@pytest.mark.parametrize("answer", [None, pd.DataFrame(), pd.DataFrame({"close": []})])
def test_no_bars_give_a_new_empty_frame_without_retry(run, answer):
    req = Request(answer)
    result, log = run(req)
    assert isinstance(result, pd.DataFrame) and result.shape == (0, 0) and result is not answer
    assert len(log.lines) == 1 and req.handled == ["minute"]


def test_answer_without_a_length_fails(run):
    req = Request(42)
    with pytest.raises(TypeError):
        run(req)
    assert req.handled == ["minute"]


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_are_not_retried(run, error):
    req = Request(error(), BARS)
    with pytest.raises(error):
        run(req)
    assert req.handled == ["minute"]


def test_logger_failure_propagates(lq):
    class Broken(Log):
        def warn(self, message, extra):
            raise OSError("log disk full")
    with pytest.raises(OSError):
        lq.RealData(Broken(), Request(ValueError("x"), BARS)).get_livequotes(
            pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-02 15:00"), "minute")


def test_request_operations(lq):
    req = Request(BARS, "daily bars")
    runner = lq.RealData(Log(), req)
    assert runner.request_minute_data() is BARS
    assert runner.request_data("daily") == "daily bars"


def test_transfer_data(lq):
    frame = pd.DataFrame({"trade_date": [pd.Timestamp("2024-01-02 09:31"), pd.Timestamp("2024-01-02 09:32")],
                          "close": [10.5, 10.25], "name": ["浦发", "银行"]}, index=[5, 9])
    before = frame.copy()
    data = lq.RealData(Log(), Request()).transfer_data(frame)
    assert isinstance(data, bytes)
    assert data.decode("ascii") == json.dumps(
        [{"trade_date": "20240102093100", "close": 10.5, "name": "浦发"},
         {"trade_date": "20240102093200", "close": 10.25, "name": "银行"}])
    assert '"trade_date": "20240102093100", "close"' in data.decode("ascii")
    pd.testing.assert_frame_equal(frame, before)


class Cache(object):
    def __init__(self):
        self.stored = []

    def load(self, key):
        return '{"20240102": {"close": 1.0}}'

    def store(self, key, data):
        self.stored.append((key, data))


def test_cache_hooks(lq):
    stock = lq.RealData(Log(), Request(type="stock"))
    assert stock.get_cache_data("real_minute_x") is None  # no lookup, no cache needed
    futures = lq.RealData(Log(), Request(type="futures"))
    with pytest.raises(AttributeError):
        futures.get_cache_data("k")
    futures.cache_support = Cache()
    assert futures.get_cache_data("k") == '{"20240102": {"close": 1.0}}'
    for data in (None, "", pd.DataFrame(), []):
        futures.set_cache_data("k", data)
    futures.set_cache_data("k", BARS)
    assert futures.cache_support.stored == [("k", BARS)]
    with pytest.raises(AttributeError):
        stock.set_cache_data("k", BARS)
