"""Local and cloud files, fundamentals queries, notices, log level and API
usage; the remote calls go through a real web API client to the fake web API."""
import os

import pandas as pd
import pytest

from korvane.utils.exception import APIException


# ------------------------------------------------------------ local files

@pytest.mark.parametrize("content, data", [
    ("中文", "中文".encode("utf-8")),
    ("plain", b"plain"),
    (b"\x00\xffraw", b"\x00\xffraw"),
    (bytearray(b"array"), b"array"),
    (memoryview(b"view"), b"view"),
    ("", b""),
])
def test_write_file_writes_bytes_and_returns_their_number(lc, tmp_path, content, data):
    path = str(tmp_path / "f.txt")
    assert lc.write_file(path, content) == len(data)
    assert lc.read_file(path) == data
    with open(path, "rb") as f:
        assert f.read() == data


def test_two_chinese_characters_are_six_bytes(lc, tmp_path):
    assert lc.write_file(str(tmp_path / "cn"), "中文") == 6


def test_write_file_replaces_or_appends(lc, tmp_path):
    path = str(tmp_path / "log.txt")
    lc.write_file(path, "one\n", append=True)     # a missing file is created
    lc.write_file(path, b"two\n", True)
    assert lc.read_file(path) == b"one\ntwo\n"
    lc.write_file(path, "three")
    assert lc.read_file(path) == b"three"


@pytest.mark.parametrize("content", [123, None, ["a"], 1.5, object()])
def test_write_file_refuses_other_content_before_opening(lc, tmp_path, content):
    path = tmp_path / "keep.txt"
    path.write_bytes(b"precious")
    with pytest.raises(TypeError):
        lc.write_file(str(path), content)
    with pytest.raises(TypeError):
        lc.write_file(str(tmp_path / "never"), content, append=True)
    assert path.read_bytes() == b"precious" and not (tmp_path / "never").exists()


def test_write_file_with_unencodable_text_leaves_the_file(lc, tmp_path):
    path = tmp_path / "keep.txt"
    path.write_bytes(b"precious")
    with pytest.raises(UnicodeEncodeError):
        lc.write_file(str(path), "bad \udc80")
    assert path.read_bytes() == b"precious"


@pytest.mark.parametrize("call, error", [
    (lambda lc, d: lc.read_file(str(d / "missing")), FileNotFoundError),
    (lambda lc, d: lc.read_file(str(d)), IsADirectoryError),
    (lambda lc, d: lc.write_file(str(d / "no" / "dir"), "x"), FileNotFoundError),
])
def test_file_errors_reach_the_caller(lc, tmp_path, call, error):
    with pytest.raises(error):
        call(lc, tmp_path)


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def test_files_are_closed_also_when_a_call_fails(lc, tmp_path, monkeypatch):
    before = open_fds()
    lc.write_file(str(tmp_path / "a"), "x")
    lc.read_file(str(tmp_path / "a"))
    monkeypatch.setattr(lc, "vl_api", type("Api", (), {"upload_file": lambda self, **kw: 1 / 0})())
    for _ in range(3):
        with pytest.raises(ZeroDivisionError):
            lc.upload_file(str(tmp_path / "a"))
    assert open_fds() == before


def test_remove_file_to_the_trash_or_for_good(lc, tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    one, two = tmp_path / "one.txt", tmp_path / "two.txt"
    one.write_text("1")
    two.write_text("2")
    assert lc.remove_file(str(one)) is None
    assert not one.exists() and (tmp_path / "data" / "Trash" / "files" / "one.txt").read_text() == "1"
    assert lc.remove_file(str(two), trash=False) is None
    assert not two.exists() and not (tmp_path / "data" / "Trash" / "files" / "two.txt").exists()
    with pytest.raises(FileNotFoundError):
        lc.remove_file(str(two), False)


def test_remove_file_calls_the_removal_named_in_the_module(lc, monkeypatch):
    calls = []
    monkeypatch.setattr(lc, "send2trash", lambda p: calls.append(("trash", p)) or "moved")
    monkeypatch.setattr(lc, "send2empty", lambda p: calls.append(("empty", p)) or "gone")
    assert lc.remove_file("a") == "moved" and lc.remove_file("b", 0) == "gone"
    assert calls == [("trash", "a"), ("empty", "b")]


# ------------------------------------------------------------ cloud files

@pytest.mark.parametrize("local, cloud_dir, rpath", [
    ("a.csv", "reports", "reports/a.csv"),
    ("a.csv", "", "a.csv"),
    ("deep/er/a.csv", "", "a.csv"),
    ("deep/a.csv", "reports/2020/", "reports/2020/a.csv"),
])
def test_upload_file_sends_the_cloud_path_and_the_bytes(lc, remote, tmp_path, monkeypatch, local, cloud_dir, rpath):
    monkeypatch.chdir(tmp_path)
    os.makedirs(os.path.dirname(local) or ".", exist_ok=True)
    with open(local, "wb") as f:
        f.write(b"x,y\n1,2\n")
    remote.on_call("upload_file", lambda kw: len(kw["data"]))
    assert lc.upload_file(local, cloud_dir) == 8
    (kw,) = remote.calls("upload_file")
    assert list(kw) == ["file", "data"] and kw == {"file": rpath, "data": b"x,y\n1,2\n"}


def test_upload_of_a_missing_file_sends_nothing(lc, remote, tmp_path):
    with pytest.raises(FileNotFoundError):
        lc.upload_file(str(tmp_path / "none.csv"))
    assert remote.calls("upload_file") == []


@pytest.mark.parametrize("cloud, local_dir, written", [
    ("reports/a.csv", "", "a.csv"),
    ("reports/a.csv", "out", os.path.join("out", "a.csv")),
    ("a.csv", "out/", os.path.join("out", "a.csv")),
])
def test_download_file_writes_the_answer_locally(lc, remote, tmp_path, monkeypatch, cloud, local_dir, written):
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    remote.on_call("download_file", b"\x01\x02content", encoding="pickle")
    assert lc.download_file(cloud, local_dir) == 9
    assert (tmp_path / written).read_bytes() == b"\x01\x02content"
    assert remote.calls("download_file") == [{"file": cloud}]


def test_download_into_a_missing_directory_fails(lc, remote, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    remote.on_call("download_file", b"data", encoding="pickle")
    with pytest.raises(FileNotFoundError):
        lc.download_file("a.csv", "nowhere")


@pytest.mark.parametrize("answer, encoding, status, error", [
    ("not bytes", "msgpack", 200, TypeError),
    ([1, 2], "msgpack", 200, TypeError),
    (None, "msgpack", 200, TypeError),
    ("文件不存在", "raw", 404, APIException),
])
def test_a_failed_download_creates_and_empties_nothing(lc, remote, tmp_path, monkeypatch, answer, encoding, status,
                                                       error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "kept.csv").write_bytes(b"old")
    remote.on_call("download_file", answer, encoding=encoding, status=status)
    with pytest.raises(error):
        lc.download_file("reports/kept.csv")
    with pytest.raises(error):
        lc.download_file("reports/new.csv")
    assert (tmp_path / "kept.csv").read_bytes() == b"old" and not (tmp_path / "new.csv").exists()


# ------------------------------------------------------------ fundamentals

@pytest.mark.parametrize("query", ["query(valuation.code).filter()", "select 1", 42])
def test_run_query_sends_a_statement_and_the_name_df(lc, remote, query):
    remote.on_call("run_api", {"code": ["000001.XSHE"], "pe": [7.5]})
    assert lc.run_query(query) == {"code": ["000001.XSHE"], "pe": [7.5]}
    (kw,) = remote.calls("run_api")
    assert list(kw) == ["code", "name"]
    assert kw == {"code": "df = run_query(%s)" % (query,), "name": "df"}


class Texty(object):
    def __str__(self):
        return "query(income.total).limit(5)"

    def __format__(self, spec):
        return "formatted:" + spec


def test_run_query_formats_and_get_fundamentals_takes_the_text_form(lc, remote):
    remote.on_call("run_api", "ok")
    remote.on_call("get_fundamentals", "rows")
    q = Texty()
    lc.run_query(q)
    assert lc.get_fundamentals(q) == "rows"
    assert remote.calls("run_api")[0]["code"] == "df = run_query(formatted:)"
    (kw,) = remote.calls("get_fundamentals")
    assert list(kw) == ["query_object", "date", "statDate", "latest"]
    assert kw == {"query_object": "query(income.total).limit(5)", "date": None, "statDate": None, "latest": False}


def test_get_fundamentals_passes_its_parameters_unchanged(lc, remote):
    remote.on_call("get_fundamentals", lambda kw: [kw["date"], kw["statDate"], kw["latest"]])
    assert lc.get_fundamentals("q", date="2020-01-06", statDate="2019q4", latest=1) == ["2020-01-06", "2019q4", 1]


def test_query_makes_a_query_object_of_its_arguments(lc):
    from korvane.mod.velto.research.normal_query.querytext import StrQuery, income, valuation
    code, total = valuation.code, income.total_profit
    q = lc.query(code, total, "x")
    assert isinstance(q, StrQuery) and q.filters == []
    assert len(q.fields) == 3 and q.fields[0] is code and q.fields[1] is total and q.fields[2] == "x"
    assert lc.query().fields == ()
    with pytest.raises(TypeError):
        lc.query(valuation.code, limit=3)


def test_built_queries_reach_the_web_api_as_their_text(lc, remote):
    from korvane.mod.velto.research.normal_query.querytext import valuation
    remote.on_call("run_api", "frame")
    remote.on_call("get_fundamentals", "rows")
    q = lc.query(valuation.code, valuation.pe_ratio).filter(valuation.pe_ratio > 10).limit(5)
    text = str(q)
    assert "valuation.pe_ratio>10" in text
    fields, filters = q.fields, list(q.filters)
    assert lc.run_query(q) == "frame" and lc.get_fundamentals(q, date="2020-01-06") == "rows"
    assert remote.calls("run_api") == [{"code": "df = run_query(%s)" % text, "name": "df"}]
    assert remote.calls("get_fundamentals") == [{"query_object": text, "date": "2020-01-06", "statDate": None,
                                                 "latest": False}]
    assert q.fields == fields and q.filters == filters and str(q) == text
    lc.run_query(lc.query(valuation.code))
    assert remote.calls("run_api")[1]["code"] == "df = run_query(%s)" % str(lc.query(valuation.code))


def test_remote_failures_reach_the_caller(lc, remote):
    remote.on_call("run_api", "语法错误", encoding="raw", status=400)
    with pytest.raises(APIException, match="语法错误"):
        lc.run_query("bad")


# ------------------------------------------------------------ notices, log level, API usage

def test_notify_push_with_a_content_only(lc, remote):
    remote.on_call("all_api", "sent")
    assert lc.notify_push("价格提醒") == "sent"
    (kw,) = remote.calls("all_api")
    assert list(kw) == ["api_name", "content", "channel", "subject", "email_list", "uids", "topic_ids", "group_id"]
    assert kw == {"api_name": "notify_push", "content": "价格提醒", "channel": "wxpusher", "subject": "Korvane消息提醒",
                  "email_list": None, "uids": None, "topic_ids": None, "group_id": None}


def test_notify_push_passes_recipients_as_given(lc, remote):
    remote.on_call("all_api", True)
    lc.notify_push("c", "email", "s", ["a@x.cn", "b@x.cn"], "u1", [3, 4], "g")
    (kw,) = remote.calls("all_api")
    assert (kw["email_list"], kw["uids"], kw["topic_ids"], kw["group_id"]) == (["a@x.cn", "b@x.cn"], "u1", [3, 4], "g")


def test_api_usage_is_a_frame_of_the_answer(lc, remote):
    remote.on_call("api_usage", {"api": ["get_price", "run_query"], "count": [3, 5]})
    usage = lc.get_api_usage()
    pd.testing.assert_frame_equal(usage, pd.DataFrame({"api": ["get_price", "run_query"], "count": [3, 5]}))
    assert remote.calls("api_usage") == [{}]


class RecordingLog(object):
    def __init__(self, tofile=True):
        self.calls = []
        self.tofile = tofile

    def warn(self, *args, **kwargs):
        self.calls.append(("warn",) + args)

    def set_limited(self, *args, **kwargs):
        assert not kwargs
        self.calls.append(("set_limited",) + args)

    def set_tofile(self, *args):
        self.calls.append(("set_tofile",) + args)
        return self.tofile


USAGE = "set_log_level(level)使用方法错误，请查看API文档 level must is ('info','warn','error')"
ONLY_RESEARCH = "set_log_level(filename)只在研究平台生效"


@pytest.mark.parametrize("args, tofile, calls", [
    (("warn",), True, [("set_limited", "warn", True)]),
    (("error", False), True, [("set_limited", "error", False)]),
    (("WARN",), True, [("warn", USAGE)]),
    (("debug", False, "x.log"), True, [("warn", USAGE), ("set_tofile", "x.log")]),
    (("info", None, "x.log"), False, [("set_limited", "info", True), ("set_tofile", "x.log"),
                                           ("warn", ONLY_RESEARCH)]),
    (("info", None, "x.log"), None, [("set_limited", "info", True), ("set_tofile", "x.log")]),
    (("info", None, "x.log"), 0, [("set_limited", "info", True), ("set_tofile", "x.log")]),
    (("info", False, ""), True, [("set_limited", "info", False), ("set_tofile", "")]),
])
def test_set_log_level_calls(lc, monkeypatch, args, tofile, calls):
    log = RecordingLog(tofile)
    monkeypatch.setattr(lc, "log", log)
    if args[1:2] == (None,):  # the default is_limit (True) lies outside its validator: left out
        args, kwargs = args[:1], {"filename": args[2]}
    else:
        kwargs = {}
    assert lc.set_log_level(*args, **kwargs) is None
    assert log.calls == calls


@pytest.fixture
def user_log():
    from korvane.mod.velto.utils.recorder import log
    from vlquant.utils.logger import user_normal_log
    saved = dict(vars(log))
    user_normal_log.clear()
    yield log, user_normal_log
    vars(log).clear()
    vars(log).update(saved)
    user_normal_log.clear()


def test_set_log_level_on_the_process_log(lc, user_log):
    log, written = user_log
    lc.set_log_level("warn")
    assert log.limited == log.LIMIT_MSG["WARN"] and log.is_limit is True
    lc.set_log_level("warn", False)
    assert log.is_limit is False
    lc.set_log_level("Error")
    assert log.limited == log.LIMIT_MSG["WARN"]
    assert written.messages("warn") == [USAGE]
