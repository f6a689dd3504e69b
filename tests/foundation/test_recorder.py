"""The user and backtest log front-ends over the engine's user log."""
import datetime
import decimal
import json

import pytest

from korvane.mod.velto.utils import recorder
from korvane.mod.velto.utils.recorder import BacktestLog, Log, LogEncoder, ShowLog, logtime_support
from vlquant.environment import Environment
from vlquant.utils.logger import system_log, user_normal_log

NOTICE = "日志条数超过限制,以下日志省略"
KEY_FAILED = "回测标示编码失败！"


@pytest.fixture
def out():
    """The engine's user log, emptied for the test."""
    user_normal_log.clear()
    system_log.clear()
    yield user_normal_log
    user_normal_log.clear()


@pytest.fixture
def show():
    return ShowLog()


@pytest.fixture
def backtest():
    return BacktestLog()


def written(log):
    return [(level, message) for level, message, _ in log.records]


def test_module_surface():
    assert recorder.__all__ == ["in_log", "log"]
    assert type(recorder.log) is ShowLog and type(recorder.in_log) is BacktestLog
    assert issubclass(ShowLog, Log) and issubclass(BacktestLog, Log)
    assert Log.__doc__ == "记录数据，送入消息中间件\n    "
    assert ShowLog.__doc__ == "记录外部展示用的日志信息" and BacktestLog.__doc__ == "记录内部计算用的日志信息"
    assert [k for k in vars(Log) if not k.startswith("__")][:4] == ["topic", "has_error", "LIMIT_MSG", "LOG_LIMIT_NUM"]
    assert Log.topic == "Log" and Log.has_error is False and Log.LOG_LIMIT_NUM == 10000
    assert list(Log.LIMIT_MSG.items()) == [("ALL", 0), ("INFO", 1), ("WARN", 2), ("ERROR", 3)]
    assert list(vars(ShowLog())) == ["key", "limited", "log_num", "is_limit"]
    assert vars(BacktestLog()) == {"key": b"", "limited": 0, "log_num": 0, "is_limit": True}
    assert not hasattr(Log, "warn") and not hasattr(BacktestLog, "warn")
    assert [k for k in vars(ShowLog) if not k.startswith("__")] == ["info", "error", "warn"]
    assert ShowLog.warn.__name__ == "warn" and ShowLog.warn.__qualname__ == "ShowLog.warn"
    assert Log.set_tofile.__doc__ == "只有研究平台生效"


def test_messages(out, show, backtest):
    show.info("平安银行", 10.5, None)
    show.info()
    show.warn("w", [1])
    payload = ["000001.SZ"]
    backtest.info(payload, "ignored", type="BENCHMARK")
    assert written(out) == [("info", "平安银行 10.5 None"), ("info", ""), ("warn", "w [1]"), ("info", payload)]
    assert out.records[-1][1] is payload  # handed over unconverted


def test_base_class_operations_are_abstract():
    with pytest.raises(NotImplementedError, match="log.info"):
        Log().info("m")
    with pytest.raises(NotImplementedError, match="log.error"):
        Log().error("m")


# ---------------------------------------------------------------- level filter

@pytest.mark.parametrize("name, limited, levels", [
    ("INFO", 1, ["info", "warn", "error"]),
    ("WARN", 2, ["warn", "error"]),
    ("Error", 3, ["error"]),
    ("all", 0, ["info", "warn", "error"]),      # no name sets "ALL"
    ("verbose", 0, ["info", "warn", "error"]),
])
def test_level_filter(out, show, name, limited, levels):
    show.set_limited(name)
    assert show.limited == limited
    show.info("i")
    show.warn("w")
    with pytest.raises(ZeroDivisionError):
        try:
            1 / 0
        except ZeroDivisionError:
            show.error("e")
    assert [level for level, _ in written(out)] == levels
    assert show.log_num == (1 if "info" in levels else 0)  # a dropped info is not counted


def test_unknown_level_keeps_the_threshold_and_switches_the_limit(show):
    show.set_limited("warn")
    show.set_limited("nonsense", is_limit=False)
    assert show.limited == 2 and show.is_limit is False
    with pytest.raises(AttributeError):
        show.set_limited(3)


def test_backtest_log_is_never_filtered(out, backtest):
    backtest.set_limited("error")
    backtest.info("i")
    backtest.error("e")
    assert written(out) == [("info", "i"), ("error", "e")]


# ---------------------------------------------------------------- the info line limit

def test_ten_thousand_info_lines_then_the_notice(out, show):
    for i in range(10000):
        show.info(i)
    show.info("10001st")
    show.info("10002nd")
    show.warn("still warned")
    assert len(out.records) == 10002
    assert out.records[9999][1] == "9999"
    assert written(out)[-2:] == [("info", NOTICE), ("warn", "still warned")]
    assert show.log_num == 10001
    show.set_key(b"")                          # any set_key restarts the count
    show.info("again")
    assert out.records[-1][1] == "again" and show.log_num == 1


def test_limit_switched_off_and_on(out, show):
    show.log_num = 10000
    show.set_limited("info", is_limit=False)
    show.info("a")
    assert show.log_num == 10000 and out.records[-1][1] == "a"
    show.set_limited("info", is_limit=True)    # resumes from the current count
    show.info("b")
    show.info("c")
    assert written(out)[-1] == ("info", NOTICE) and len(out.records) == 2


def test_keyed_info_is_counted_but_not_written(out, show):
    show.set_key("run-1")
    assert show.key == b"run-1"
    show.info("x")
    show.warn("y")
    assert out.records == type(out.records)() and show.log_num == 1


# ---------------------------------------------------------------- error and the re-raise rules

def test_error_of_log_writes_then_reraises_the_handled_exception(out, show):
    original = KeyError("missing")
    with pytest.raises(KeyError) as info:
        try:
            raise original
        except KeyError:
            show.error("failed:", 42)
    assert info.value is original
    assert written(out) == [("error", "failed: 42")]


def test_error_of_log_outside_a_handler(out, show):
    with pytest.raises(RuntimeError, match="No active exception to reraise"):
        show.error("lonely")
    assert written(out) == [("error", "lonely")]


def test_error_of_in_log_writes_and_returns(out, backtest):
    assert backtest.error("e1") is None
    try:
        raise ValueError("v")
    except ValueError:
        assert backtest.error("e2") is None
    assert written(out) == [("error", "e1"), ("error", "e2")]


@pytest.mark.parametrize("front", [ShowLog, BacktestLog])
def test_keyed_error_reraises_once_without_writing(out, front):
    logger = front()
    logger.set_key("k")
    with pytest.raises(ValueError):
        try:
            raise ValueError("first")
        except ValueError:
            logger.error("e")
    assert logger.has_error is True and "has_error" in vars(logger)
    try:
        raise ValueError("second")
    except ValueError:
        assert logger.error("e") is None
    assert logger.error("e") is None
    assert out.records == type(out.records)()
    assert front.has_error is False and front().has_error is False


@pytest.mark.parametrize("front", [ShowLog, BacktestLog])
def test_first_keyed_error_outside_a_handler(front):
    logger = front()
    logger.set_key(b"k")
    with pytest.raises(RuntimeError, match="No active exception to reraise"):
        logger.error("e")
    assert logger.error("e") is None


def test_host_logger_failure_reaches_the_caller_after_counting(show, monkeypatch):
    class Broken(object):
        def info(self, message):
            raise OSError("disk full")
    monkeypatch.setattr(recorder, "user_normal_log", Broken())
    with pytest.raises(OSError, match="disk full"):
        show.info("x")
    assert show.log_num == 1


# ---------------------------------------------------------------- keys and files

@pytest.mark.parametrize("bad", [5, None, "\ud800"])
def test_key_that_cannot_be_encoded(out, show, bad):
    show.set_key(b"before")
    show.log_num, show.is_limit = 7, False
    with pytest.raises(Exception) as info:
        show.set_key(bad)
    assert type(info.value) is Exception and str(info.value) == KEY_FAILED
    assert show.key == b"before" and show.log_num == 0 and show.is_limit is True
    assert system_log.records[-1][:2] == ("error", KEY_FAILED)


def test_fronts_keep_their_own_keys(out, show, backtest):
    show.set_key("回测")
    assert show.key == "回测".encode("utf-8") and backtest.key == b""
    backtest.info("still written")
    show.info("not written")
    assert written(out) == [("info", "still written")]


def test_set_tofile_hands_back_the_hosts_result(show, monkeypatch):
    seen = []
    result = object()
    monkeypatch.setattr(recorder, "log_tofile", lambda logger, name: seen.append((logger, name)) or result)
    assert show.set_tofile("user.log") is result
    assert seen == [(user_normal_log, "user.log")]
    show.set_key("k")
    assert show.set_tofile("user.log") is False and len(seen) == 1


def test_set_tofile_with_the_engine(out, show, tmp_path):
    path = tmp_path / "user.log"
    assert show.set_tofile(str(path)) is True
    show.info("信息到文件")
    show.warn("到文件")
    assert path.read_text(encoding="utf-8").splitlines() == ["信息到文件", "到文件"]


# ---------------------------------------------------------------- logtime_support and LogEncoder

@pytest.fixture
def env():
    saved = Environment._env
    e = Environment()
    e.trading_dt = datetime.datetime(2024, 1, 2, 9, 31)
    yield e
    Environment._env = saved


def test_logtime_support_adds_the_run_time(env):
    seen = []

    def op(self, *args, **kwargs):
        """doc"""
        seen.append((args, kwargs))
        return "dropped"

    wrapped = logtime_support("trading_dt")(op)
    assert wrapped.__name__ == "op" and wrapped.__doc__ == "doc" and wrapped.__wrapped__ is op
    assert wrapped("self", "m", type="T") is None
    assert wrapped("self", datetime="own") is None
    logtime_support("no_such_field")(op)("self")
    Environment._env = None
    logtime_support("trading_dt")(op)("self")
    assert seen == [(("m",), {"type": "T", "datetime": env.trading_dt}), ((), {"datetime": "own"}),
                    ((), {"datetime": None}), ((), {"datetime": None})]


def test_log_encoder_writes_unknown_objects_as_text():
    text = json.dumps({"d": datetime.date(2024, 1, 2), "x": decimal.Decimal("1.5"), "n": [1, None]}, cls=LogEncoder)
    assert json.loads(text) == {"d": "2024-01-02", "x": "1.5", "n": [1, None]}
