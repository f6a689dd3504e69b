"""Price history: get_price over the fast data source, get_candle_stick
through the web API."""
import pandas as pd
import pytest
from pandas.testing import assert_frame_equal

from korvane.mod.velto.utils.compat import pd_Panel

END = "20200123"
MULTI_STEP_MESSAGE = "当step大于1时,只允许取%s其中字段."


@pytest.fixture
def syslog():
    from vlquant.utils.logger import user_system_log
    user_system_log.clear()
    yield user_system_log
    user_system_log.clear()


@pytest.fixture
def reads(lc, monkeypatch):
    """Every FastDataSource the research module makes, with its reads."""
    made = []
    base = lc.FastDataSource

    class Recording(base):
        def __init__(self):
            super().__init__()
            self.reads = []
            made.append(self)

        def history_window(self, *args):
            self.reads.append(args)
            return super().history_window(*args)

    monkeypatch.setattr(lc, "FastDataSource", Recording)
    return made


@pytest.mark.parametrize("fre_step, unit", [("1d", "d"), ("1m", "m"), ("1t", "t")])
def test_one_security_reads_the_bars_of_its_unit(lc, store, fre_step, unit):
    got = lc.get_price("000001.XSHE", end_date="20200123 15:00", fre_step=fre_step)
    assert_frame_equal(got, store["bars"][("000001.XSHE", unit)])


def test_the_answer_is_the_data_sources_unchanged_and_arguments_pass_in_order(lc, store, reads):
    got = lc.get_price("000001.XSHE", end_date="2020-01-10", fre_step="1d", fields=["close"], skip_paused=True,
                       fq="post", bar_count=3)
    (source,) = reads
    (args,) = source.reads
    assert args == ("000001.XSHE", pd.Timestamp("2020-01-10").value, 3, "1d", ["close"], True, "post", None)
    expected = store["bars"][("000001.XSHE", "d")]
    expected = expected[~expected["is_paused"]].loc[:"2020-01-10", ["close"]].iloc[-3:]
    assert_frame_equal(got, expected)


@pytest.mark.parametrize("start, bar_count, rows", [
    ("2020-01-20", 0, ["2020-01-20", "2020-01-21", "2020-01-22", "2020-01-23"]),
    (None, 2, ["2020-01-22", "2020-01-23"]),
    ("", 2, ["2020-01-22", "2020-01-23"]),
    (None, 0, None),
])
def test_start_date_or_bar_count(lc, store, start, bar_count, rows):
    got = lc.get_price("000001.XSHE", start_date=start, end_date=END, bar_count=bar_count)
    if rows is None:
        assert len(got) == len(store["bars"][("000001.XSHE", "d")])
    else:
        assert list(got.index) == [pd.Timestamp(r) for r in rows]


def test_start_date_reaches_the_source_as_nanoseconds(lc, store, reads):
    lc.get_price("000001.XSHE", start_date="2020-01-20 09:30", end_date=END)
    assert reads[0].reads[0][7] == pd.Timestamp("2020-01-20 09:30").value


@pytest.mark.parametrize("start", ["20200101", pd.Timestamp("2020-01-02")])
def test_start_date_with_bar_count_raises_before_reading(lc, store, reads, start):
    with pytest.raises(Exception) as err:
        lc.get_price("000001.XSHE", start_date=start, end_date=END, bar_count=10)
    assert type(err.value) is Exception
    assert str(err.value) == "开始日期 {0} 和bar_count {1} 同时设置".format(start, 10)
    assert reads == []


@pytest.mark.parametrize("fields, allowed", [
    (None, False),
    (["open", "close"], True),
    (["open", "is_paused"], False),
    (["volume", "high", "low"], True),
])
def test_multi_step_fields(lc, store, syslog, fields, allowed):
    got = lc.get_price("000001.XSHE", end_date=END, fre_step="5m", fields=fields)
    if allowed:
        assert got is not None and syslog.messages() == []
    else:
        assert got is None
        (message,) = syslog.messages("info")
        assert message.startswith("当step大于1时,只允许取[") and message.endswith("]其中字段.")
        assert message == MULTI_STEP_MESSAGE % list(lc.MULTI_STEP_FIELDS)


@pytest.mark.parametrize("fre_step", ["1d", "0m", "-3m", "1m"])
def test_a_step_of_one_or_less_never_checks_fields(lc, store, syslog, fre_step):
    got = lc.get_price("000001.XSHE", end_date=END, fre_step=fre_step, fields=["is_paused"])
    assert got is not None and syslog.messages() == []


@pytest.mark.parametrize("fre_step", ["d", "1w", "15", "", "xm", "1.5m", "5M"])
def test_unusable_steps_answer_none_without_a_message(lc, store, syslog, reads, fre_step):
    assert lc.get_price("000001.XSHE", end_date=END, fre_step=fre_step) is None
    assert syslog.messages() == [] and reads == []


def test_python_integer_syntax_is_read_from_the_step(lc, store, syslog):
    # The count is read as Python's int() reads it: blanks and "+" pass.
    assert lc.get_price("000001.XSHE", end_date=END, fre_step=" +1d") is not None


class _Raising(object):
    def __init__(self, exc):
        self.exc = exc

    def info(self, text):
        raise self.exc


def test_the_guard_catches_ordinary_errors_only(lc, store, monkeypatch):
    monkeypatch.setattr(lc, "user_system_log", _Raising(RuntimeError("log down")))
    assert lc.get_price("000001.XSHE", end_date=END, fre_step="5m") is None
    for exc in (KeyboardInterrupt, SystemExit):
        monkeypatch.setattr(lc, "user_system_log", _Raising(exc()))
        with pytest.raises(exc):
            lc.get_price("000001.XSHE", end_date=END, fre_step="5m")


def test_a_list_gives_a_mapping_in_list_order_one_source_per_read(lc, store, reads):
    ids = ["600000.XSHG", "000001.XSHE", "300001.XSHE", "000001.XSHE"]
    got = lc.get_price(ids, end_date="20200123 15:00", fre_step="1m", bar_count=10)
    assert isinstance(got, dict)
    assert list(got) == ["600000.XSHG", "000001.XSHE", "300001.XSHE"]
    assert len(reads) == 4 and [r.reads[0][0] for r in reads] == ids
    for id_, frame in got.items():
        assert_frame_equal(frame, store["bars"][(id_, "m")].iloc[-10:])


def test_a_list_as_a_panel_cut_to_the_last_bar_times(lc, store):
    ids = ["000001.XSHE", "300001.XSHE"]
    panel = lc.get_price(ids, end_date="20200123 15:00", fre_step="1m", fields=["open", "close"], bar_count=5,
                         is_panel=True)
    assert isinstance(panel, pd_Panel)
    minute = store["bars"][("000001.XSHE", "m")]
    assert list(panel.items) == ["open", "close"]
    assert list(panel.minor_axis) == ids
    assert list(panel.major_axis) == list(minute.index[-5:])
    assert list(panel["close"]["300001.XSHE"]) == list(store["bars"][("300001.XSHE", "m")]["close"].iloc[-5:])


def test_a_panel_without_bar_count_keeps_every_bar_time(lc, store):
    panel = lc.get_price(["000001.XSHE", "600000.XSHG"], start_date="2020-01-22", end_date=END, is_panel=True)
    assert list(panel.major_axis) == [pd.Timestamp("2020-01-22"), pd.Timestamp("2020-01-23")]
    assert panel.shape == (6, 2, 2)


def test_a_type_name_is_read_as_the_types_symbols_at_the_end_date(lc, store, reads):
    got = lc.get_price(" Stock", end_date="20200103", fre_step="1d", bar_count=1)
    assert list(got) == ["300001.XSHE", "000001.XSHE", "000002.XSHE"]


def test_candle_stick_goes_through_the_web_api(lc, remote):
    remote.on_call("all_api", {"000001.XSHE": {"close": [1.5, 2.5]}, "300001.XSHE": {"close": [3.0, 4.0]}})
    got = lc.get_candle_stick(["000001.XSHE", "300001.XSHE"], end_date="2020-01-06 09:31:45", fre_step="1m",
                              fields=["close"], bar_count=2)
    assert got == {"000001.XSHE": {"close": [1.5, 2.5]}, "300001.XSHE": {"close": [3.0, 4.0]}}
    (kw,) = remote.calls("all_api")
    assert list(kw) == ["api_name", "securities", "end_date", "fre_step", "fields", "skip_paused", "fq", "bar_count"]
    assert kw == {"api_name": "get_candle_stick", "securities": ["000001.XSHE", "300001.XSHE"],
                  "end_date": "20200106 09:31:00", "fre_step": "1m", "fields": ["close"], "skip_paused": False,
                  "fq": "pre", "bar_count": 2}
    panel = lc.get_candle_stick(["000001.XSHE", "300001.XSHE"], end_date="20200106", is_panel=True)
    assert isinstance(panel, pd_Panel)
    assert list(panel["close"]["300001.XSHE"]) == [3.0, 4.0]
    assert remote.calls("all_api")[1]["end_date"] == "20200106 00:00:00"


def test_candle_stick_failures_reach_the_caller(lc, remote):
    from korvane.utils.exception import APIException
    remote.on_call("all_api", "服务不可用", encoding="raw", status=503)
    with pytest.raises(APIException):
        lc.get_candle_stick("000001.XSHE")
    with pytest.raises(ValueError):
        lc.get_candle_stick("000001.XSHE", end_date="2020-13-45")
    assert len(remote.calls("all_api")) == 1
