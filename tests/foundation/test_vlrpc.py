"""The web API client against the fake web API, over real HTTP on loopback."""
import base64
import collections
import datetime
import json
import logging
import os
import pickle
import stat
import time
import zlib
import zoneinfo

import msgpack
import numpy as np
import pandas as pd
import pytest
import requests

from fakes.webapi import ABSENT, encode_answer
from korvane.mod.velto import setting
from korvane.mod.velto.utils import vlrpc
from korvane.mod.velto.utils.vlrpc import APIClient
from korvane.utils.exception import APIException

NOT_LOGGED_IN = "账号未登录, 请先登录!"
REFRESH_REFUSED = "账号认证失败, 请重新登录!"


class Clock(object):
    def __init__(self):
        self.now = time.monotonic()

    def __call__(self):
        return self.now

    def advance(self, seconds):
        self.now += seconds


@pytest.fixture
def clock(monkeypatch):
    """The token cache's clock, moved by hand."""
    c = Clock()
    monkeypatch.setattr(vlrpc, "_clock", c)
    return c


@pytest.fixture
def root(tmp_path, monkeypatch):
    """A per-user directory of the test's own for clients built in it."""
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))
    return tmp_path


@pytest.fixture
def client(webapi, root):
    return APIClient(base_url=webapi.url)


def call_paths(webapi):
    return [r.path for r in webapi.requests if "/api/" in r.path]


class Response(object):
    """What _handle_response reads of an HTTP answer."""

    def __init__(self, content, status_code=200):
        self.content, self.status_code = content, status_code


# ---------------------------------------------------------------- login

def test_login_sends_pickled_passport_and_stores_the_token(webapi, client, root):
    assert client.login("张三", "pa55word") is True
    (req,) = webapi.auth_requests("login")
    assert req.path == "/sdk/login" and req.method == "POST"
    assert list(req.json) == ["passport", "action"] and req.json["action"] == "login"
    assert pickle.loads(base64.b64decode(req.json["passport"])) == ("张三", "pa55word")
    assert req.header("Content-Type") == "application/json"
    assert req.header("Authorization") is None and req.header("serialize-type") is None
    token = client._refresh_token
    assert webapi.logins == [("张三", "pa55word")] and token.startswith("login-")
    passport = root / "auth"
    assert passport.read_text() == token  # no line end, nothing else
    assert stat.S_IMODE(passport.stat().st_mode) == 0o600
    assert not (root / "notice").exists()


def test_login_replaces_an_old_passport_atomically_and_privately(webapi, client, root):
    passport = root / "auth"
    passport.write_text("old-token-that-is-much-longer-than-the-new-one" * 10)
    os.chmod(passport, 0o644)
    client.login("u", "p")
    assert passport.read_text() == client._refresh_token
    assert stat.S_IMODE(passport.stat().st_mode) == 0o600
    assert sorted(p.name for p in root.iterdir()) == ["auth"]  # no temporary file left


@pytest.mark.parametrize("notice, written", [(ABSENT, None), (None, None), ("今日维护", "今日维护"), ("", "")])
def test_login_notice(webapi, client, root, notice, written):
    (root / "notice").write_text("older notice")
    webapi.notice = notice
    assert client.login("u", "p") is True
    assert (root / "notice").read_text() == (written if written is not None else "older notice")


@pytest.mark.parametrize("data, message", [(None, "用户名或密码错误"), ({}, "用户名或密码错误"), ("账号已冻结", "账号已冻结")])
def test_refused_login_writes_nothing(webapi, client, root, data, message):
    client._refresh_token = "earlier"
    webapi.refuse_login = True
    webapi.refusal_data = data
    with pytest.raises(APIException) as info:
        client.login("u", "p")
    assert info.value.error == message
    assert client._refresh_token == "earlier"
    assert list(root.iterdir()) == []


def test_login_into_a_missing_directory_fails_with_the_token_in_memory(webapi, client, root):
    client._token_file = str(root / "missing" / "auth")
    with pytest.raises(FileNotFoundError):
        client.login("u", "p")
    assert client._refresh_token.startswith("login-")


def test_login_answer_that_is_not_json_reaches_the_caller(webapi, client):
    webapi.login_reply = b"<html>gateway error</html>"
    with pytest.raises(ValueError):
        client.login("u", "p")


def test_login_and_refresh_wait_at_most_ten_seconds(webapi, client):
    webapi.auth_delay = 30
    started = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout):
        client.login("u", "p")
    assert 9 <= time.monotonic() - started < 20


# ---------------------------------------------------------------- refresh and the token cache

def test_one_refresh_per_7200_seconds(webapi, api_client, clock):
    webapi.on_call("api_usage", {"used": 1})
    login_token = api_client._refresh_token
    for _ in range(3):
        assert api_client.api_usage() == {"used": 1}
    refreshes = webapi.auth_requests("refresh")
    assert len(refreshes) == 1 and refreshes[0].json == {"passport": login_token, "action": "refresh"}
    bearer = api_client._refresh_token
    assert bearer != login_token
    assert {r.header("Authorization") for r in webapi.requests if "/api/" in r.path} == {"Bearer " + bearer}

    clock.advance(7199.5)
    api_client.api_usage()
    assert len(webapi.auth_requests("refresh")) == 1
    clock.advance(0.5)
    api_client.api_usage()
    refreshes = webapi.auth_requests("refresh")
    assert len(refreshes) == 2 and refreshes[1].json["passport"] == bearer  # the refreshed token, not the login's
    assert webapi.requests[-1].header("Authorization") == "Bearer " + api_client._refresh_token
    with open(api_client._token_file) as f:
        assert f.read() == login_token  # a refresh leaves the passport file alone


def test_not_logged_in_sends_nothing(webapi, client):
    assert client._refresh_token is None
    with pytest.raises(APIException) as info:
        client.api_usage()
    assert info.value.error == NOT_LOGGED_IN
    assert webapi.requests == []


def test_refused_refresh_is_retried_by_the_next_call(webapi, api_client, clock):
    webapi.on_call("api_usage", 1)
    webapi.refuse_refresh = True
    token = api_client._refresh_token
    for _ in range(2):
        with pytest.raises(APIException) as info:
            api_client.api_usage()
        assert info.value.error == REFRESH_REFUSED and token not in str(info.value)
    assert len(webapi.auth_requests("refresh")) == 2 and call_paths(webapi) == []
    assert api_client._refresh_token == token
    webapi.refuse_refresh = False
    assert api_client.api_usage() == 1


def test_empty_passport_file_refreshes_with_empty_text(webapi, root):
    (root / "auth").write_text("")
    client = APIClient(base_url=webapi.url)
    assert client._refresh_token == ""
    with pytest.raises(APIException) as info:
        client.api_usage()
    assert info.value.error == REFRESH_REFUSED
    assert webapi.auth_requests("refresh")[0].json["passport"] == ""


def test_passport_file_is_read_whole_by_the_constructor(webapi, root):
    token = "tok-\u4e2d\n"
    (root / "auth").write_text(token)
    webapi.accept_token(token)
    webapi.on_call("api_usage", "ok")
    client = APIClient(base_url=webapi.url)
    assert client._refresh_token == token
    assert client._token_file == str(root / "auth") and client._notice_file == str(root / "notice")
    assert client.api_usage() == "ok"


def test_refresh_notice_is_stored(webapi, api_client, clock):
    webapi.on_call("api_usage", 1)
    webapi.notice = "系统公告"
    api_client.api_usage()
    assert open(api_client._notice_file).read() == "系统公告"


def test_failed_notice_write_keeps_the_refresh(webapi, api_client, clock, caplog):
    webapi.on_call("api_usage", 1)
    webapi.notice = "系统公告"
    api_client._notice_file = os.path.join(os.path.dirname(api_client._token_file), "missing", "notice")
    with caplog.at_level(logging.WARNING, logger=vlrpc.__name__):
        assert api_client.api_usage() == 1
        assert api_client.api_usage() == 1
    assert len(webapi.auth_requests("refresh")) == 1
    assert any("notice_write_fail" in r.getMessage() for r in caplog.records)
    assert all(api_client._refresh_token not in r.getMessage() for r in caplog.records)


def test_a_second_client_evicts_the_first_ones_token(webapi, api_client, clock, root):
    webapi.on_call("api_usage", 1)
    other = APIClient(base_url=webapi.url)
    other._token_file = str(root / "other-auth")
    other.login("v", "q")
    api_client.api_usage()
    other.api_usage()
    other.api_usage()
    api_client.api_usage()
    passports = [r.json["passport"] for r in webapi.auth_requests("refresh")]
    assert len(passports) == 3


def test_login_drops_the_cached_bearer_token(webapi, api_client, clock):
    webapi.on_call("api_usage", 1)
    api_client.api_usage()
    api_client.login("tester", "secret-password")
    new_login_token = api_client._refresh_token
    api_client.api_usage()
    refreshes = webapi.auth_requests("refresh")
    assert len(refreshes) == 2 and refreshes[1].json["passport"] == new_login_token


def test_logout_ends_the_session(webapi, api_client, clock):
    webapi.on_call("api_usage", 1)
    api_client.api_usage()
    sent = len(webapi.requests)
    assert os.path.exists(api_client._token_file)
    assert api_client.logout() is None
    assert not os.path.exists(api_client._token_file)
    with pytest.raises(APIException) as info:
        api_client.api_usage()
    assert info.value.error == NOT_LOGGED_IN
    assert len(webapi.requests) == sent
    assert api_client.logout() is False


# ---------------------------------------------------------------- remote calls

def test_remote_call_url_headers_and_pickled_keywords(webapi, api_client):
    webapi.on_call("ordnax_request", lambda kw: {"got": sorted(kw)})
    keywords = {"service": "stock.min", "url": "/quote?x=1", "data": {"code": "000001.SZ", "n": [1, 2]}}
    assert api_client.ordnax_request(**keywords) == {"got": ["data", "service", "url"]}
    req = webapi.requests[-1]
    assert req.method == "POST" and req.path == "/sdk/api/sdk_ordnax_request"
    assert req.kwargs == keywords and req.body == pickle.dumps(keywords)
    names = [k for k, _ in req.headers]
    ours = ["serialize-type", "x-consumer-sdk-version", "Authorization"]
    assert [n for n in names if n in ours] == ours
    assert req.header("serialize-type") == "0"
    import korvane
    assert req.header("x-consumer-sdk-version") == korvane.__version__
    assert req.header("Authorization") == "Bearer " + api_client._refresh_token


def test_caller_headers_come_last_and_replace_by_name(webapi, api_client):
    webapi.on_call("run_api", 1)
    api_client.run_api(code="c", name="n", _headers={"serialize-type": "1", "X-Trace": "t"})
    req = webapi.requests[-1]
    names = [k for k, _ in req.headers]
    assert names.index("serialize-type") < names.index("x-consumer-sdk-version") < names.index("X-Trace")
    assert req.header("serialize-type") == "1" and req.kwargs == {"code": "c", "name": "n"}


@pytest.mark.parametrize("name", list(APIClient.request_methods))
def test_every_call_name_reaches_its_path(webapi, api_client, name):
    webapi.on_call(name, name)
    assert getattr(api_client, name)(x=1) == name
    assert webapi.calls(name) == [{"x": 1}]


def test_request_methods_table():
    table = APIClient.request_methods
    assert list(table) == ["api_usage", "instruments", "trading_dates", "extra_hdf_store", "ordnax_request",
                           "data_array", "all_api", "run_api", "trade_api", "upload_file", "download_file",
                           "get_fundamentals"]
    for name, entry in table.items():
        assert entry["_method"] == "POST" and entry["_path"] == "api/sdk_" + name
    assert {n: e["_timeout"] for n, e in table.items() if "_timeout" in e} == {
        "all_api": 30, "run_api": 30, "trade_api": 30, "upload_file": 30, "download_file": 30,
        "get_fundamentals": 60}
    assert list(table["get_fundamentals"]) == ["_method", "_path", "_timeout"]


def test_unknown_names_and_positional_arguments(webapi, api_client):
    with pytest.raises(APIException) as info:
        api_client.no_such_call
    assert info.value.error == "该方法(no_such_call)暂不支持."
    with pytest.raises(APIException):
        hasattr(api_client, "anything")
    first, second = api_client.api_usage, api_client.api_usage
    assert first is not second
    with pytest.raises(TypeError):
        api_client.api_usage("GET")
    with pytest.raises(TypeError):
        api_client.api_usage(_headers=None)
    assert call_paths(webapi) == []


def test_call_may_override_path_and_method(webapi, api_client):
    webapi.on_call("instruments", "moved")
    assert api_client.trading_dates(_path="api/sdk_instruments", _method="post") == "moved"
    assert webapi.requests[-1].method == "POST" and webapi.calls("instruments") == [{}]


@pytest.mark.parametrize("base, expect", [(None, APIClient.base_url), ("", APIClient.base_url),
                                          ("http://h/x/", "http://h/x/")])
def test_base_url_and_composed_urls(root, base, expect):
    client = APIClient(base_url=base)
    assert client.base_url == expect and client.encoding == "utf-8"
    assert client._compose_url("login") == expect + "login"
    assert client._compose_url("api/sdk_run_api") == expect + "api/sdk_run_api"


# ---------------------------------------------------------------- answers

def test_msgpack_answer_decodes_text_as_str(webapi, api_client):
    value = {"name": "平安银行", "blob": b"\x00\x01", "rows": [[1, 2.5, None, True]]}
    webapi.on_call("all_api", value)
    assert api_client.all_api(api_name="x") == value
    webapi.on_call("all_api", (1, 2))
    assert api_client.all_api(api_name="x") == [1, 2]  # MessagePack: never the pickle step


def test_pickle_fallback(webapi, api_client):
    frame = pd.DataFrame({"close": [10.5, 10.7], "code": ["000001.SZ", "000002.SZ"]},
                         index=pd.date_range("2024-01-02 09:31", periods=2, freq="min"))
    webapi.on_call("get_fundamentals", frame, encoding="pickle")
    pd.testing.assert_frame_equal(api_client.get_fundamentals(query_object="q", date="2024-01-02"), frame)
    webapi.on_call("all_api", (1, {2, 3}), encoding="pickle")
    assert api_client.all_api(api_name="x") == (1, {2, 3})


@pytest.mark.parametrize("status", [201, 204, 302, 401, 404, 500, 503])
def test_status_other_than_200_is_a_refusal_with_the_body_text(webapi, api_client, clock, status):
    text = "" if status == 204 else "服务暂停 %d" % status
    webapi.on_call("run_api", text, encoding="raw", status=status)
    with pytest.raises(APIException) as info:
        api_client.run_api(code="c", _path="api/sdk_run_api")
    assert info.value.error == text
    assert len(webapi.calls("run_api")) == 1  # no retry
    webapi.on_call("run_api", "ok")
    assert api_client.run_api(code="c") == "ok"
    assert len(webapi.auth_requests("refresh")) == 1  # the bearer token stays cached


def test_refusal_body_is_decoded_with_the_clients_encoding(webapi, api_client):
    webapi.on_call("run_api", "参数错误".encode("gbk"), encoding="raw", status=400)
    api_client.encoding = "gbk"
    with pytest.raises(APIException) as info:
        api_client.run_api(code="c")
    assert info.value.error == "参数错误"


def test_server_side_failure_of_an_answer_callable(webapi, api_client):
    def broken(kwargs):
        raise RuntimeError("query failed")
    webapi.on_call("run_api", broken)
    with pytest.raises(APIException) as info:
        api_client.run_api(code="c")
    assert info.value.error == "query failed"


def test_body_that_is_not_a_pickled_zlib_stream(webapi, api_client):
    webapi.on_call("run_api", pickle.dumps(b"not zlib"), encoding="raw")
    with pytest.raises(zlib.error):
        api_client.run_api(code="c")
    webapi.on_call("run_api", pickle.dumps(zlib.compress(b"\xc1 neither")), encoding="raw")
    with pytest.raises(pickle.UnpicklingError):
        api_client.run_api(code="c")


# ---------------------------------------------------------------- time-outs and the connection

@pytest.mark.parametrize("retry, delayed, attempts, fails", [
    (1, 1, 2, False),     # default: one read time-out, one more attempt
    (1, 2, 2, True),      # a second read time-out reaches the caller
    (0, 1, 1, True),      # no retry
    (-3, 1, 1, True),
    (3, 3, 4, False),
    (3, None, 4, True),
])
def test_read_timeout_retries(webapi, api_client, retry, delayed, attempts, fails):
    webapi.on_call("run_api", "done")
    webapi.delay, webapi.delay_count = 1.0, delayed
    kwargs = {"code": "c", "_timeout": 0.25}
    if retry != 1:
        kwargs["_timeout_retry"] = retry
    if fails:
        with pytest.raises(requests.exceptions.ReadTimeout):
            api_client.run_api(**kwargs)
    else:
        assert api_client.run_api(**kwargs) == "done"
    sent = [r for r in webapi.requests if r.path.endswith("sdk_run_api")]
    assert len(sent) == attempts
    assert len({r.body for r in sent}) == 1 and len({tuple(r.headers) for r in sent}) == 1
    assert sent[0].kwargs == {"code": "c"}


def test_dropped_connection_is_not_retried(webapi, api_client):
    webapi.on_call("run_api", "x")
    webapi.drop = True
    with pytest.raises(requests.exceptions.ConnectionError) as info:
        api_client.run_api(code="c")
    assert not isinstance(info.value, requests.exceptions.ReadTimeout)
    assert len(webapi.calls("run_api")) == 1


def test_refused_connection_reaches_the_caller(root):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    client = APIClient(base_url="http://127.0.0.1:%d/sdk/" % port)
    with pytest.raises(requests.exceptions.ConnectionError):
        client.login("u", "p")


# ---------------------------------------------------------------- restricted unpickling

class _Reduce(object):
    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return (self.func, self.args)


def test_answer_that_would_run_a_command_runs_nothing(webapi, api_client, tmp_path):
    marker = tmp_path / "pwned"
    evil = _Reduce(os.system, "touch %s" % marker)
    webapi.on_call("run_api", evil, encoding="pickle")
    with pytest.raises(pickle.UnpicklingError) as info:
        api_client.run_api(code="c")
    assert "posix.system" in str(info.value)
    # The same call as the outer pickle of the body.
    webapi.on_call("run_api", pickle.dumps(evil), encoding="raw")
    with pytest.raises(pickle.UnpicklingError):
        api_client.run_api(code="c")
    assert not marker.exists()


def _crafted(module, name, args):
    """A protocol-0 pickle calling module.name(*args)."""
    return b"c%s\n%s\n%sR." % (module.encode(), name.encode(), pickle.dumps(args, protocol=0)[:-1])


@pytest.mark.parametrize("payload", [
    _crafted("builtins", "eval", ("1+1",)),
    _crafted("__builtin__", "exec", ("x=1",)),
    _crafted("subprocess", "Popen", (["true"],)),
    _crafted("pandas", "read_pickle", ("/etc/passwd",)),
    _crafted("numpy", "load", ("/etc/passwd",)),
    _crafted("pandas._libs.tslibs.offsets", "to_offset", ("D",)),
    _crafted("_codecs", "encode", ("x", "rot13")),
    _crafted("builtins", "getattr", (1, "real")),
    pickle.dumps(_Reduce(getattr, np.ndarray, "tofile")),
    pickle.dumps(_Reduce(getattr, zoneinfo.ZoneInfo, "clear_cache")),
    pickle.dumps(collections.namedtuple),
], ids=["eval", "py2-exec", "popen", "read_pickle", "np.load", "offsets-func", "codecs-rot13", "getattr-int",
        "getattr-ndarray", "getattr-zoneinfo", "namedtuple"])
def test_globals_outside_the_allow_list_are_refused(api_client, payload):
    with pytest.raises(pickle.UnpicklingError, match="refused"):
        api_client._handle_response(Response(pickle.dumps(zlib.compress(payload))))


ALLOWED = {
    "builtins": [1, 2.5, "文", b"\x00", bytearray(b"x"), None, True, (1,), {1, 2}, frozenset([3]), complex(1, 2),
                 {"k": [1]}, range(3), slice(1, 2)],
    "datetime": [datetime.datetime(2024, 1, 2, 9, 30), datetime.date(2024, 1, 2), datetime.time(9, 30),
                 datetime.timedelta(days=1), datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc),
                 datetime.datetime(2024, 1, 2, tzinfo=zoneinfo.ZoneInfo("Asia/Shanghai"))],
    "collections": [collections.OrderedDict(a=1), collections.defaultdict(list, a=[1]), collections.deque([1]),
                    collections.Counter("aab")],
    "numpy": [np.arange(6).reshape(2, 3), np.array(["a", 1], dtype=object), np.zeros(2, dtype=[("x", "i8"), ("s", "U4")]),
              np.float64(1.5), np.int32(3), np.datetime64("2024-01-02"), np.dtype("f8"), np.arange(3, dtype=">i4"),
              np.array([(1, "a", [2.5, 3.5])], dtype=[("n", "i1"), ("o", "O"), ("v", "f8", (2,))]),
              np.zeros(2, dtype=np.dtype({"names": ["a", "b"], "formats": ["i1", "f8"]}, align=True)),
              np.zeros(1, dtype={"names": ["a"], "formats": ["i4"], "offsets": [4], "itemsize": 12, "titles": ["A"]}),
              np.zeros(1, dtype=[("n", [("x", "O"), ("t", "M8[ns]")])]), np.ones((2, 2), order="F"),
              np.dtype("f8", metadata={"k": 1}), np.void(b"\x01\x02"), np.array([], dtype="m8[s]")],
    "frame": [pd.DataFrame({"a": [1, 2], "b": [1.5, np.nan], "c": ["x", "y"], "d": pd.to_datetime(["2024-01-01", "2024-01-02"]),
                            "e": [True, False]}),
              pd.DataFrame({"a": [1.0, 2.0]}, index=pd.date_range("2024-01-01", periods=2, freq="min", tz="Asia/Shanghai")),
              pd.DataFrame({"a": [1.0, 2.0, 3.0]},
                           index=pd.date_range("2024-03-09 12:00", periods=3, freq="12h", tz="America/New_York")),
              pd.DataFrame({"a": [1.0, 2.0, 3.0]},
                           index=pd.date_range("2024-03-09", periods=3, freq="D", tz="America/New_York")),
              pd.DataFrame({"a": [1.0, 2.0]}, index=pd.date_range("2024-01-31", periods=2, freq="BME", tz="UTC")),
              pd.DataFrame({"a": [1, 2]}, index=pd.MultiIndex.from_tuples([("x", 1), ("y", 2)], names=["k", "n"])),
              pd.DataFrame({"t": pd.date_range("2024-01-01", periods=2, tz="UTC"), "d": pd.to_timedelta([1, 2], unit="s")})],
    "series": [pd.Series([1, 2], name="s"), pd.Series(["a", "b"], dtype="category"), pd.Series([1, None], dtype="Int64"),
               pd.Series(["a", None], dtype="string"), pd.Series([True, None], dtype="boolean")],
    "index": [pd.Index(["a", "b"]), pd.RangeIndex(3), pd.date_range("2024-01-01", periods=3), pd.bdate_range("2024-01-01", periods=3),
              pd.date_range("2024-01-31", periods=2, freq="ME"), pd.timedelta_range("1D", periods=2),
              pd.CategoricalIndex(["a", "b"]), pd.period_range("2024-01", periods=2, freq="M")],
    "timestamp": [pd.Timestamp("2024-01-02 09:30"), pd.Timestamp("2024-01-02", tz="Asia/Shanghai"), pd.Timedelta("1D"), pd.NaT],
}


def _same(a, b):
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    elif isinstance(a, pd.Index):
        pd.testing.assert_index_equal(a, b, exact=True)
        assert getattr(a, "freq", None) == getattr(b, "freq", None)
    elif isinstance(a, (np.ndarray, np.dtype, np.generic)):
        # dtype (flags and metadata included), memory order and contents
        assert type(a) is type(b) and pickle.dumps(a) == pickle.dumps(b)
    elif a is pd.NaT:
        assert b is pd.NaT
    else:
        assert type(a) is type(b) and a == b


@pytest.mark.parametrize("protocol", [0, 1, 2, 3, 4, 5])
@pytest.mark.parametrize("kind", list(ALLOWED))
def test_data_types_load_in_every_protocol(api_client, kind, protocol):
    for value in ALLOWED[kind]:
        data = pickle.dumps(value, protocol=protocol)
        body = pickle.dumps(zlib.compress(data), protocol=protocol)
        # what the standard unpickler makes of the same bytes
        _same(pickle.loads(data), api_client._handle_response(Response(body)))


@pytest.mark.parametrize("protocol", [0, 2, 5])
def test_frame_and_series_attributes_and_flags_load(api_client, protocol):
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [3, 4]}, index=pd.Index(["x", "y"], name="k"))
    frame.attrs = {"source": "行情", "rows": [1, 2]}
    frame = frame.set_flags(allows_duplicate_labels=False)
    series = pd.Series([1.5], name="s").set_flags(allows_duplicate_labels=False)
    series.attrs = {"unit": "元"}
    for value in (frame, series, frame[["b", "a"]]):
        data = pickle.dumps(value, protocol=protocol)
        got = api_client._handle_response(Response(pickle.dumps(zlib.compress(data))))
        want = pickle.loads(data)
        _same(want, got)
        assert got.attrs == want.attrs and got.flags == want.flags


# Pickles written opcode by opcode, for states no pickler writes.
FORGED_PICKLES = r"""
    import pickle, struct, zlib
    import numpy as np
    import pandas as pd
    from korvane.mod.velto.utils.vlrpc import APIClient

    CORE = np.ndarray.__reduce__(np.arange(1))[0].__module__.encode()

    def glob(module, name):
        return b"c%s\n%s\n" % (module, name)

    def text(s):
        s = s.encode()
        return b"X" + struct.pack("<I", len(s)) + s

    def raw(b):
        return b"B" + struct.pack("<I", len(b)) + b

    def tup(*items):
        return b"(" + b"".join(items) + b"t"

    def num(i):
        return b"I%d\n" % i

    NONE, FALSE, TRUE = b"N", b"I00\n", b"I01\n"

    def dtype(code, state):
        return glob(b"numpy", b"dtype") + tup(text(code), FALSE, TRUE) + b"R" + state + b"b"

    def plain_state(order, flags, elsize=-1, align=-1):
        return tup(num(3), text(order), NONE, NONE, NONE, num(elsize), num(align), num(flags))

    def struct_state(fields, elsize, flags):
        names = tup(*[text(n) for n, _, _ in fields])
        entries = b"(" + b"".join(text(n) + tup(d, num(off)) for n, d, off in fields) + b"d"
        return tup(num(3), text("|"), NONE, names, entries, num(elsize), num(1), num(flags))

    OBJECT = dtype("O", plain_state("|", 63))
    F8 = dtype("f8", plain_state("<", 0))

    def array(shape, dt, data):
        return (glob(CORE, b"_reconstruct") + tup(glob(b"numpy", b"ndarray"), tup(num(0)), raw(b"b")) + b"R"
                + tup(num(1), tup(*[num(n) for n in shape]), dt, FALSE, raw(data)) + b"b")

    ADDRESS = struct.pack("<Q", 0x4141414141414141)
    CASES = {
        # an object field whose dtype claims to hold no objects
        "flags-array": array((1,), dtype("V8", struct_state([("o", OBJECT, 0)], 8, 0)), ADDRESS),
        "flags-frombuffer": (glob(CORE.replace(b"multiarray", b"numeric"), b"_frombuffer")
                             + tup(raw(ADDRESS), dtype("V8", struct_state([("o", OBJECT, 0)], 8, 0)), tup(num(1)), text("C"))
                             + b"R"),
        "flags-scalar": glob(CORE, b"scalar") + tup(dtype("V8", struct_state([("o", OBJECT, 0)], 8, 0)), raw(ADDRESS)) + b"R",
        "flags-object": array((1,), dtype("O", plain_state("|", 0)), ADDRESS),
        # an object field outside the item
        "offset": array((1,), dtype("V8", struct_state([("o", OBJECT, 4096)], 8, 27)), ADDRESS),
        # a dtype given a second state once an array holds it
        "dtype-restated": (dtype("V8", plain_state("|", 0, 8, 1)) + b"p0\n"
                           + array((1,), b"g0\n", ADDRESS) + b"p1\n0"
                           + b"g0\n" + struct_state([("o", OBJECT, 0)], 8, 27) + b"b0" + b"g1\n"),
        # an array given a second state while a view holds its memory
        "array-restated": (array((4096,), F8, bytes(8 * 4096)) + b"p0\n"
                           + glob(CORE.replace(b"multiarray", b"numeric"), b"_frombuffer")
                           + tup(b"g0\n", F8, tup(num(4096)), text("C")) + b"R" + b"p1\n0"
                           + b"g0\n" + tup(num(1), tup(num(1)), F8, FALSE, raw(bytes(8))) + b"b0" + b"g1\n"),
        # an array over raw bytes that numpy would read as object pointers
        "ndarray-call": glob(b"numpy", b"ndarray") + tup(tup(num(1)), OBJECT, raw(ADDRESS)) + b"R",
        # an item written into an array
        "array-setitem": array((2,), F8, bytes(16)) + num(0) + num(5) + b"s",
    }

    # pandas objects whose codes index their categories or levels unchecked
    UNPICKLE, (CATEGORICAL, CHECKSUM, _) = pd.Categorical(["a"]).__reduce_ex__(2)[:2]
    I1 = dtype("i1", plain_state("|", 0))
    CATEGORIES = glob(b"pandas.core.indexes.base", b"Index") + tup(b"(" + text("a") + text("b") + b"l") + b"R"
    CATEGORY_DTYPE = glob(b"pandas.core.dtypes.dtypes", b"CategoricalDtype") + tup(CATEGORIES, FALSE) + b"R"

    def categorical(dt, codes, how):
        state = tup(dt, array((len(codes),), I1, bytes(codes)), b"}")
        head = glob(UNPICKLE.__module__.encode(), UNPICKLE.__name__.encode())
        cls = glob(CATEGORICAL.__module__.encode(), CATEGORICAL.__name__.encode())
        if how == "args":
            return head + tup(cls, num(CHECKSUM), state) + b"R"
        return head + tup(cls, num(CHECKSUM), NONE) + b"R" + state + b"b"

    CASES["categorical-args"] = categorical(CATEGORY_DTYPE, [0, 100], "args")
    CASES["categorical-state"] = categorical(CATEGORY_DTYPE, [0, 100], "state")
    # categories given a second state once a categorical holds them
    CASES["categories-restated"] = (CATEGORY_DTYPE + b"p0\n" + categorical(b"g0\n", [0, 1], "args") + b"p1\n0"
                                    + b"g0\n" + b"(" + text("categories") + glob(b"pandas.core.indexes.base", b"Index")
                                    + tup(b"(" + text("a") + b"l") + b"R" + b"d" + b"b0" + b"g1\n")
    CASES["multiindex-codes"] = (glob(b"pandas.core.indexes.base", b"_new_Index")
                                 + tup(glob(b"pandas.core.indexes.multi", b"MultiIndex"),
                                       b"(" + text("levels") + b"(" + CATEGORIES + b"l" + text("codes")
                                       + b"(" + array((1,), I1, bytes([7])) + b"l" + b"d") + b"R")
    # a time zone that the whole process shares
    CASES["shared-timezone"] = glob(b"pytz", b"_UTC") + b")R" + b"(" + text("zone") + text("Asia/Shanghai") + b"db"

    class Response(object):
        def __init__(self, content):
            self.content, self.status_code = content, 200

    client = APIClient(base_url="http://127.0.0.1:1/sdk/")
    for name, body in CASES.items():
        try:
            value = client._handle_response(Response(pickle.dumps(zlib.compress(body + b"."))))
        except pickle.UnpicklingError as exc:
            print(name, "refused" if "refused" in str(exc) else exc, flush=True)
        else:
            print(name, "loaded", repr(value)[:60], flush=True)
            if isinstance(value, np.ndarray):
                print(name, value.tolist()[:2], flush=True)
"""


def test_states_that_numpy_or_pandas_would_trust_are_refused(py, tmp_path):
    proc = py(FORGED_PICKLES, home=tmp_path, check=False)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    assert lines == dict.fromkeys(["flags-array", "flags-frombuffer", "flags-scalar", "flags-object", "offset",
                                   "dtype-restated", "array-restated", "ndarray-call", "array-setitem",
                                   "categorical-args", "categorical-state", "categories-restated", "multiindex-codes",
                                   "shared-timezone"], "refused")


# ---------------------------------------------------------------- secrets

def test_secrets_stay_out_of_reprs_and_errors(webapi, api_client, clock):
    webapi.on_call("api_usage", "ok", status=500, encoding="raw")
    with pytest.raises(APIException) as info:
        api_client.api_usage()
    for secret in ("secret-password", api_client._refresh_token):
        assert secret not in repr(api_client) and secret not in str(info.value) and secret not in repr(info.value)


# ---------------------------------------------------------------- import time (subprocesses)

IMPORT_STATE = """
    import json, os
    from korvane.mod.velto.utils import vlrpc
    os.environ["KORVANE_URL"] = "http://changed.invalid/sdk/"
    late = vlrpc.APIClient()
    print(json.dumps([vlrpc.APIClient.base_url, vlrpc.vl_api.base_url, late.base_url, vlrpc.vl_api._refresh_token,
                      vlrpc.vl_api._token_file]))
"""


def test_korvane_url_and_passport_are_read_at_import(py, tmp_path):
    (tmp_path / ".vlquant").mkdir()
    (tmp_path / ".vlquant" / "auth").write_text("stored-token\n")
    out = py(IMPORT_STATE, home=tmp_path, env={"KORVANE_URL": "http://127.0.0.1:1/custom/"}).stdout
    cls_url, api_url, late_url, token, token_file = json.loads(out)
    assert cls_url == api_url == late_url == "http://127.0.0.1:1/custom/"
    assert token == "stored-token\n"
    assert token_file == str(tmp_path / ".vlquant" / "auth")


def test_default_base_url_without_passport(py, tmp_path, monkeypatch):
    monkeypatch.delenv("KORVANE_URL", raising=False)
    cls_url, api_url, late_url, token, _ = json.loads(py(IMPORT_STATE, home=tmp_path).stdout)
    assert late_url == cls_url
    assert cls_url == api_url and cls_url.startswith("https://") and cls_url.endswith("/sdk/")
    assert token is None


def test_unreadable_passport_fails_the_import(py, tmp_path):
    (tmp_path / ".vlquant" / "auth").mkdir(parents=True)
    proc = py("from korvane.mod.velto.utils import vlrpc", home=tmp_path, check=False)
    # The importer gets the operating system's error itself, not a wrapper.
    assert proc.returncode != 0 and proc.stderr.strip().splitlines()[-1].startswith("IsADirectoryError")


def test_vl_api_calls_the_service_named_by_korvane_url(py, tmp_path, webapi):
    (tmp_path / ".vlquant").mkdir()
    (tmp_path / ".vlquant" / "auth").write_text("from-an-earlier-login")
    webapi.accept_token("from-an-earlier-login")
    webapi.on_call("ordnax_request", lambda kw: [kw["service"], kw["url"], kw["data"]])
    code = """
        from korvane.mod.velto.utils.vlrpc import vl_api
        print(vl_api.ordnax_request(service="s", url="u", data="d"))
    """
    out = py(code, home=tmp_path, env={"KORVANE_URL": webapi.url}).stdout
    assert out.strip() == "['s', 'u', 'd']"
    assert webapi.auth_requests("refresh")[0].json["passport"] == "from-an-earlier-login"
