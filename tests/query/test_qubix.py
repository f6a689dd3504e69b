"""The question service client over real HTTP against the fake service."""
import datetime
import pickle
import time
import types

import pandas as pd
import pytest

from korvane.mod.stock.utils import qubix
from korvane.mod.stock.utils.qubix import Qubix
from korvane.mod.velto import setting
from korvane.mod.velto.errors import ContactServerError
from korvane.mod.velto.utils.wrap_utils import retry_on_result

GENERIC = "初始化qubix股票池失败."
START, END = datetime.date(2024, 1, 2), datetime.date(2024, 1, 31)


def warned(out):
    return [m for level, m, _ in out.records if level == "warn"]


def ask(client=None, question="市盈率小于10的股票"):
    return (client or Qubix()).question(question, START, END)


def test_surface():
    assert vars(Qubix("online")) == {"version": "online"}
    assert Qubix.question.__name__ == "question" and Qubix.question.__doc__ == "查询问句，筛选股票"
    assert Qubix.__init__.__doc__ == \
        "params str version: 使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版"
    assert qubix.setting is setting and qubix.ContactServerError is ContactServerError
    assert qubix.retry_on_result is retry_on_result
    import json
    import requests
    from korvane.mod.velto.utils.recorder import log
    assert qubix.json is json and qubix.requests is requests and qubix.log is log


@pytest.mark.parametrize("version, sent", [
    ((), ""), ((None,), ""), (("",), ""), ((0,), ""), (("online",), "online"), (("stable",), "stable"),
])
def test_request_fields(qubix_service, warnings_out, version, sent):
    qubix_service.pool({"a": "1"})
    client = Qubix(*version)
    assert client.question("市盈率 小于10&的股票", datetime.datetime(2023, 12, 1, 15, 30), pd.Timestamp("2024-01-05")) \
        == {"a": ["1"]}
    (request,) = qubix_service.requests
    assert request.method == "GET" and request.path == "/api/question" and request.body == b""
    assert request.params == [("query", "市盈率 小于10&的股票"), ("startDate", "20231201"), ("endDate", "20240105"),
                              ("parserVersion", sent)]
    assert warned(warnings_out) == []


def test_arguments_by_keyword(qubix_service):
    qubix_service.pool({"k": "x"})
    assert Qubix().question(end_dt=END, start_dt=START, question_str="q") == {"k": ["x"]}
    assert qubix_service.requests[0].params[1:3] == [("startDate", "20240102"), ("endDate", "20240131")]
    with pytest.raises(TypeError):
        Qubix().question("q", START)


@pytest.mark.parametrize("value, items", [
    ("000001.SZ,600000.SH", ["000001.SZ", "600000.SH"]),
    ("000001.SZ", ["000001.SZ"]),
    (",", [""]),
    ("a,,b", ["a", "", "b"]),
    (",,a,b,,,", ["a", "b"]),
    (" a , b ", [" a ", " b "]),
    ("", []),
    (None, []),
    (0, []),
    (False, []),
])
def test_pool_items(qubix_service, warnings_out, value, items):
    qubix_service.pool({"first": value, "second": "z"})
    pool = ask()
    assert pool == {"first": items, "second": ["z"]} and list(pool) == ["first", "second"]
    assert len(qubix_service.requests) == 1 and warned(warnings_out) == []


def test_pool_keeps_answer_order(qubix_service):
    keys = ["zeta", "alpha", "mid"]
    qubix_service.pool({k: k for k in keys})
    assert list(ask()) == keys


@pytest.mark.parametrize("queue", [
    lambda f: f.pool(),                      # no result at all
    lambda f: f.pool({}),
    lambda f: f.answer_json({"status_code": 0.0, "result": {}}),
    lambda f: f.answer_body(b"  \r\n {\"status_code\": 0}\n\t "),  # white space around the JSON
])
def test_empty_pool_is_one_request_without_warning(qubix_service, warnings_out, queue):
    queue(qubix_service)
    qubix_service.default = None  # a second request would fail
    assert ask() == {}
    assert len(qubix_service.requests) == 1 and warned(warnings_out) == []


@pytest.mark.parametrize("queue, warning", [
    (lambda f: f.refuse(3, "问句无法解析"), "初始化qubix股票池失败: 问句无法解析."),
    (lambda f: f.refuse(status_msg="no code"), "初始化qubix股票池失败: no code."),
    (lambda f: f.refuse(), "初始化qubix股票池失败: None."),
    (lambda f: f.refuse(-1, None), "初始化qubix股票池失败: None."),
    (lambda f: f.refuse("0", "text code"), "初始化qubix股票池失败: text code."),
    (lambda f: f.answer_body(b"down", status=500), GENERIC),
    (lambda f: f.answer_json({"status_code": 0, "result": {"a": "x"}}, status=201), GENERIC),
    (lambda f: f.answer_json({"status_code": 0, "result": {"a": "x"}}, status=404), GENERIC),
    (lambda f: f.answer_body(b"\xff\xfe{}"), GENERIC),                     # not UTF-8
    (lambda f: f.answer_body(b"<html>busy</html>"), GENERIC),              # not JSON
    (lambda f: f.answer_body(b""), GENERIC),
    (lambda f: f.answer_json([0, 1]), GENERIC),                            # not an object
    (lambda f: f.answer_json({"status_code": 0, "result": ["a"]}), GENERIC),
    (lambda f: f.answer_json({"status_code": 0, "result": "a,b"}), GENERIC),
    (lambda f: f.pool({"good": "a,b", "bad": 7}), GENERIC),
    (lambda f: f.pool({"good": "a,b", "bad": ["x"]}), GENERIC),
    (lambda f: f.pool({"bad": True}), GENERIC),
])
def test_failures_retry_once_and_end_in_an_empty_mapping(qubix_service, warnings_out, queue, warning):
    queue(qubix_service)
    queue(qubix_service)
    qubix_service.default = None
    assert ask() == {}
    assert len(qubix_service.requests) == 2
    assert warned(warnings_out) == [warning, warning]


def test_second_try_can_succeed(qubix_service, warnings_out):
    qubix_service.answer_body(b"oops", status=502).pool({"p": "a"})
    assert ask() == {"p": ["a"]}
    assert len(qubix_service.requests) == 2 and warned(warnings_out) == [GENERIC]


def test_failures_hand_out_a_new_empty_mapping_each_time(qubix_service, warnings_out):
    qubix_service.default = None  # each request fails
    first = ask()
    first["filled"] = ["by the caller"]
    second = ask()
    assert second == {} and second is not first
    assert len(qubix_service.requests) == 4


def test_date_without_strftime_fails_before_sending(qubix_service, warnings_out):
    assert Qubix().question("q", "20240102", END) == {}
    assert qubix_service.requests == [] and warned(warnings_out) == [GENERIC, GENERIC]


def test_address_is_read_at_each_call(qubix_service, warnings_out, monkeypatch):
    from fakes.qubix import FakeQubix
    client = Qubix()
    with FakeQubix() as other:
        other.pool({"from": "other"})
        qubix_service.pool({"from": "first"})
        assert client.question("q", START, END) == {"from": ["first"]}
        monkeypatch.setattr(setting, "QUBIX_URL", other.url)
        assert client.question("q", START, END) == {"from": ["other"]}
        assert len(other.requests) == 1 and len(qubix_service.requests) == 1
    monkeypatch.delattr(setting, "QUBIX_URL")
    assert client.question("q", START, END) == {}
    assert warned(warnings_out) == [GENERIC, GENERIC]


def test_unreachable_service(warnings_out, monkeypatch):
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens there now
    monkeypatch.setattr(setting, "QUBIX_URL", "http://127.0.0.1:%d/api/question" % port)
    assert ask() == {} and warned(warnings_out) == [GENERIC, GENERIC]


class SpyRequests(object):
    """Stands for the requests module: records each get and sends it with a shorter time-out."""

    def __init__(self, real, timeout):
        self.real, self.timeout, self.calls = real, timeout, []

    def get(self, url, **kwargs):
        self.calls.append(dict(kwargs))
        kwargs["timeout"] = self.timeout
        return self.real.get(url, **kwargs)


def test_each_request_carries_a_time_out(qubix_service, warnings_out, monkeypatch):
    import requests
    spy = SpyRequests(requests, 0.3)
    monkeypatch.setattr(qubix, "requests", spy)
    qubix_service.pool({"late": "a"}, delay=3)
    qubix_service.pool({"late": "b"}, delay=3)
    began = time.monotonic()
    assert ask() == {}
    assert time.monotonic() - began < 2.5
    assert [c["timeout"] for c in spy.calls] == [8, 8]
    assert list(spy.calls[0]) == ["params", "timeout"]  # no headers or body of its own
    assert warned(warnings_out) == [GENERIC, GENERIC]


def test_warnings_follow_the_log_rules(qubix_service, warnings_out, monkeypatch):
    from korvane.mod.velto.utils.recorder import log
    qubix_service.answer_body(b"", status=500)
    qubix_service.answer_body(b"", status=500)
    monkeypatch.setattr(log, "limited", 3)  # errors only
    assert ask() == {}
    assert warned(warnings_out) == []


# ---------------------------------------------------------------- neighbours

def counter(results):
    calls = []

    def f(*args, **kwargs):
        calls.append((args, kwargs))
        return results[len(calls) - 1]
    return f, calls


@pytest.mark.parametrize("kwargs, results, expected, runs", [
    ({}, [None, None], None, 2),
    ({}, [None, 5], 5, 2),
    ({}, [0, 5], 0, 1),                                            # only identity with except_result fails
    ({"except_return": "gave up"}, [None, None], "gave up", 2),
    ({"tries": 3, "except_return": {}}, [None, None, []], [], 3),
    ({"tries": 1, "except_return": []}, [None], [], 1),
    ({"except_result": False, "except_return": 9}, [False, False], 9, 2),
    ({"except_result": False}, [0], 0, 1),
])
def test_retry_on_result(kwargs, results, expected, runs):
    f, calls = counter(results)
    wrapped = retry_on_result(**kwargs)(f)
    assert wrapped(1, k=2) == expected
    assert calls == [((1,), {"k": 2})] * runs


def test_retry_on_result_copies_the_give_up_value_and_passes_errors():
    given_up = {"a": [1]}
    wrapped = retry_on_result(except_return=given_up, logger=object())(lambda: None)
    first, second = wrapped(), wrapped()
    assert first == second == {"a": [1]} and first is not given_up and first is not second
    calls = []

    def failing():
        calls.append(1)
        raise KeyError("x")
    with pytest.raises(KeyError):
        retry_on_result()(failing)()
    assert calls == [1]

    def named():
        """doc"""
    assert retry_on_result()(named).__name__ == "named" and retry_on_result()(named).__doc__ == "doc"
    for bad in (0, -1, 1.5, "2", True):
        with pytest.raises(ValueError):
            retry_on_result(tries=bad)


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {"code": 500}, "server answered with status 500"),
    (("lost",), {"code": 502}, "lost"),
    ((), {}, "cannot contact the server"),
])
def test_contact_server_error(args, kwargs, text):
    err = ContactServerError(*args, **kwargs)
    assert isinstance(err, Exception) and str(err) == text
    assert err.code == kwargs.get("code") and err.message == (args[0] if args else None)
    again = pickle.loads(pickle.dumps(err))
    assert type(again) is ContactServerError and again.code == err.code and str(again) == text
