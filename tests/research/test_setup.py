"""Importing the research module: its objects, its exports and the argument
validators on its functions."""
import inspect

import pytest

EXPORTED = [
    "pd_Panel", "get_all_securities", "normalize_symbol", "get_security_info", "get_price", "get_candle_stick",
    "get_all_trade_days", "get_trade_days", "get_last_trade_day", "query", "run_query", "get_fundamentals",
    "read_file", "write_file", "remove_file", "get_future_code", "superreload", "notify_push", "set_log_level",
    "get_api_usage", "upload_file", "download_file",
]


def test_all_lists_the_exports_in_order_and_each_is_bound(lc):
    assert lc.__all__ == EXPORTED
    for name in lc.__all__:
        assert getattr(lc, name) is not None
    for name in ("get_all_symbol_filter", "MULTI_STEP_FIELDS", "Symbol_Industry", "default_data_proxy"):
        assert hasattr(lc, name) and name not in lc.__all__


def test_passed_on_names_are_the_outside_objects(lc):
    from korvane.mod.velto.utils.autoreload import superreload
    from korvane.mod.velto.utils.compat import pd_Panel
    from korvane.mod.velto.research.normal_query.querytext import StrQuery
    assert lc.pd_Panel is pd_Panel and lc.superreload is superreload and lc.StrQuery is StrQuery


def test_multi_step_fields_is_a_frozen_set_of_eight(lc):
    assert isinstance(lc.MULTI_STEP_FIELDS, frozenset)
    assert lc.MULTI_STEP_FIELDS == {"open", "close", "high", "low", "volume", "turnover", "settle", "open_interest"}


def test_symbol_industry_takes_its_fields_from_the_data_source(lc):
    fields = lc.default_data_proxy._data_source._extra_reader["symbol_industry"].fields
    assert lc.Symbol_Industry.__name__ == "Symbol_Industry"
    assert list(lc.Symbol_Industry._fields) == list(fields) and len(fields) == 16


def test_the_data_proxy_is_built_once_per_process(py):
    out = py("""
        import importlib
        import korvane.mod.stock.data.data_proxy as dp
        import korvane.mod.stock.data.fast_data_source as fds
        built = []
        class Counting(dp.DataProxy):
            def __init__(self, source):
                built.append(type(source).__name__)
                super().__init__(source)
        dp.DataProxy = Counting
        import korvane.mod.velto.research.labcalls as a
        b = importlib.import_module("korvane.mod.velto.research.labcalls")
        import korvane.mod.velto.modules.qrcelery_utils.dayroster
        print(built, a is b, type(a.default_data_proxy).__name__, a.default_data_proxy._data_source.__class__.__name__)
    """).stdout.split()
    assert out == ["['FastDataSource']", "True", "Counting", "FastDataSource"]


@pytest.mark.parametrize("setup, error", [
    ("fds.FastDataSource._extra_reader = {}", "KeyError"),
    ("fds.FastDataSource.__init__ = lambda self: 1 / 0", "ZeroDivisionError"),
])
def test_a_failing_data_source_fails_the_import(py, setup, error):
    proc = py("""
        import korvane.mod.stock.data.fast_data_source as fds
        %s
        try:
            import korvane.mod.velto.research.labcalls
        except Exception as exc:
            print(type(exc).__name__)
        try:
            import korvane.mod.velto.modules.qrcelery_utils.dayroster
        except Exception as exc:
            print(type(exc).__name__)
    """ % setup)
    assert proc.stdout.split() == [error, error]


# The validators each function hands to `accepts`, in parameter order, as
# the module's table gives them; None: not wrapped. Written in the form the
# recording below reports them: a type by name, a fresh DateValidator as
# "date", a tuple as a list of its items, any other value as [type, repr].
FLAG = [["bool", "True"], ["int", "0"], ["int", "1"]]
ADJUST = [["str", "'post'"], ["NoneType", "None"]]
VALIDATORS = [
    ("get_all_securities", ["str", "date"]),
    ("normalize_symbol", None),
    ("get_security_info", ["str"]),
    ("get_price", [["str", "list"], "date", "date", "str", "list", FLAG, ADJUST, "int", FLAG]),
    ("get_candle_stick", [["str", "list"], "date", "str", "list", FLAG, ADJUST, "int"]),
    ("get_all_trade_days", []),
    ("get_trade_days", ["date", "date", "int"]),
    ("get_last_trade_day", ["date", "int", "int"]),
    ("get_future_code", ["str", "date"]),
    ("query", None),
    ("run_query", []),
    ("get_fundamentals", []),
    ("write_file", ["str"]),
    ("read_file", ["str"]),
    ("remove_file", ["str"]),
    ("get_all_symbol_filter", None),
    ("notify_push", ["str", [["str", "'email'"], ["str", "'vanish'"]], "str", ["list", "str"], ["list", "str"]]),
    ("set_log_level", ["str", ["bool", "False"], "str"]),
    ("get_api_usage", []),
    ("upload_file", ["str", "str"]),
    ("download_file", ["str", "str"]),
]


def test_every_function_hands_accepts_the_validators_of_the_table(py):
    """What the module hands to `accepts` while it is imported, function by
    function in definition order (unwrapped functions make no call)."""
    out = py("""
        import json
        import korvane.mod.velto.utils.pyvalid as pyvalid
        real, calls, dates = pyvalid.accepts, [], []

        def shown(v):
            if isinstance(v, pyvalid.DateValidator):
                dates.append(v)
                return "date"
            if isinstance(v, type):
                return v.__name__
            if isinstance(v, tuple):
                return [shown(x) for x in v]
            return [type(v).__name__, repr(v)]

        def recording(*validators):
            def decorator(func):
                calls.append([func.__name__, [shown(v) for v in validators]])
                return real(*validators)(func)
            return decorator

        pyvalid.accepts = recording
        import korvane.mod.velto.research.labcalls as lc
        assert lc.accepts is recording
        assert len(set(map(id, dates))) == len(dates)  # a fresh DateValidator for each date parameter
        print(json.dumps(calls))
    """).stdout
    import json
    wrapped = [[name, list(v)] for name, v in VALIDATORS if v is not None]
    assert json.loads(out) == wrapped


# (function, args, kwargs, parameter refused, its value)
DT = object()
REFUSED = [
    ("get_all_securities", (5,), {}, "ty", 5),
    ("get_all_securities", (), {"date": "not a date"}, "date", "not a date"),
    ("get_security_info", (["000001.XSHE"],), {}, "symbol", ["000001.XSHE"]),
    ("get_price", (("000001.XSHE",),), {}, "securities", ("000001.XSHE",)),
    ("get_price", ("000001.XSHE",), {"start_date": "20200199"}, "start_date", "20200199"),
    ("get_price", ("000001.XSHE", None, DT), {}, "end_date", DT),
    ("get_price", ("000001.XSHE",), {"fre_step": 1}, "fre_step", 1),
    ("get_price", ("000001.XSHE",), {"fields": "close"}, "fields", "close"),
    ("get_price", ("000001.XSHE",), {"skip_paused": 2}, "skip_paused", 2),
    ("get_price", ("000001.XSHE",), {"fq": "pre"}, "fq", "pre"),
    ("get_price", ("000001.XSHE",), {"bar_count": 2.0}, "bar_count", 2.0),
    ("get_price", ("000001.XSHE",), {"is_panel": "yes"}, "is_panel", "yes"),
    ("get_candle_stick", ("000001.XSHE",), {"bar_count": "5"}, "bar_count", "5"),
    ("get_trade_days", (), {"count": "3"}, "count", "3"),
    ("get_last_trade_day", (None, 1.5), {}, "n", 1.5),
    ("get_last_trade_day", (), {"match_n": "0"}, "match_n", "0"),
    ("get_future_code", (1,), {}, "underlying_symbol", 1),
    ("write_file", (b"/tmp/x", "text"), {}, "path", b"/tmp/x"),
    ("read_file", (1,), {}, "path", 1),
    ("remove_file", (), {"path": 3}, "path", 3),
    ("notify_push", ("hi",), {"channel": "wxpusher"}, "channel", "wxpusher"),
    ("notify_push", ("hi",), {"uids": 7}, "uids", 7),
    ("set_log_level", ("info", True), {}, "is_limit", True),
    ("set_log_level", ("info",), {"filename": 5}, "filename", 5),
    ("upload_file", ("a.csv", 1), {}, "path", 1),
    ("download_file", (), {"file": b"a.csv"}, "file", b"a.csv"),
]


@pytest.mark.parametrize("name, args, kwargs, param, value", REFUSED)
def test_validators_refuse_wrong_arguments_naming_function_parameter_and_value(lc, store, name, args, kwargs, param,
                                                                               value):
    with pytest.raises(ValueError) as err:
        getattr(lc, name)(*args, **kwargs)
    text = str(err.value)
    assert name in text and repr(param) in text and repr(value) in text


# Defaults outside their validators, None and values the validators admit all pass.
ADMITTED = [
    ("get_price", ("000001.XSHE",), {"fq": None, "skip_paused": False, "end_date": "20200110"}),
    ("get_price", ("000001.XSHE",), {"skip_paused": 1, "is_panel": 0, "fq": "post", "end_date": "20200110"}),
    ("get_price", (["000001.XSHE"],), {"fields": None, "end_date": "20200110"}),
    ("get_trade_days", (), {"count": None}),
    ("get_last_trade_day", (None, -1, None), {}),
    ("set_log_level", ("info", False), {}),
]


@pytest.mark.parametrize("name, args, kwargs", ADMITTED)
def test_validators_let_defaults_none_and_good_values_through(lc, store, name, args, kwargs, monkeypatch):
    monkeypatch.setattr(lc, "log", type("L", (), {"set_limited": lambda *a: None, "warn": lambda *a: None})())
    getattr(lc, name)(*args, **kwargs)


def test_candle_stick_and_notify_push_leave_their_last_parameters_unchecked(lc, monkeypatch):
    calls = []
    monkeypatch.setattr(lc, "vl_api", type("Api", (), {"all_api": lambda self, **kw: calls.append(kw)})())
    lc.get_candle_stick("000001.XSHE", "20200106", "1d", None, False, None, 0, "")
    lc.notify_push("hi", "email", "s", None, None, 12, object())
    assert len(calls) == 2


@pytest.mark.parametrize("name, params", [
    ("get_price", ["securities", "start_date", "end_date", "fre_step", "fields", "skip_paused", "fq", "bar_count",
                   "is_panel"]),
    ("get_candle_stick", ["securities", "end_date", "fre_step", "fields", "skip_paused", "fq", "bar_count",
                          "is_panel"]),
    ("notify_push", ["content", "channel", "subject", "email_list", "uids", "topic_ids", "group_id"]),
    ("get_all_symbol_filter", ["date", "symbol_type"]),
    ("get_fundamentals", ["query_object", "date", "statDate", "latest"]),
])
def test_parameters_and_defaults(lc, name, params):
    sig = inspect.signature(getattr(lc, name))
    assert list(sig.parameters) == params


def test_defaults_of_the_price_functions(lc):
    sig = inspect.signature(lc.get_price)
    assert [p.default for p in sig.parameters.values()][1:] == [None, "20180101", "1d", None, False, "pre", 0, False]
    sig = inspect.signature(lc.notify_push)
    assert sig.parameters["channel"].default == "wxpusher"
    assert sig.parameters["subject"].default == "Korvane消息提醒"


def test_docstrings(lc):
    assert lc.get_price.__doc__ == "start_date 和 bar_count只能传一个"
    assert lc.upload_file.__doc__ == ("\n    上传本地文件到云端\n    :param file: 本地文件路径\n"
                                      "    :param path: 云端保存目录\n    :return: 写入数据大小\n    ")
    assert lc.download_file.__doc__ == ("\n    下载云端文件到本地\n    :param file: 云端文件路径\n"
                                        "    :param path: 本地保存目录\n    :return: 写入数据大小\n    ")
    assert lc.get_all_symbol_filter.__doc__ == (
        "\n    通过类型获取该类型下的证券代码\n    :param date: 该日期下的证券代码\n"
        "    :param symbol_type: 需要获取的证券类型\n    :return: 证券代码或证券代码列表\n    ")
    assert lc.get_last_trade_day.__doc__.startswith("\n    获取日期上(n)个交易日\n\n    :param str date: 日期\n")
    assert lc.get_last_trade_day.__doc__.endswith(":param int match_n: 匹配偏移日期,默认==n值\n\n    :return: date\n    ")
    assert lc.get_future_code.__doc__.endswith("    :param date 20160101\n    :return: list[`str`]\n\n    :example:\n    ")
    for name in ("get_all_trade_days", "get_trade_days", "read_file", "write_file", "remove_file", "run_query"):
        assert getattr(lc, name).__doc__ is None
    assert lc.get_price.__name__ == "get_price"
    assert lc.get_price.__module__ == "korvane.mod.velto.research.labcalls"
