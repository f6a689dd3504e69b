import os
import subprocess
import sys
import threading
import types

import bcolz
import numpy as np
import pytest

from stores.lockprobe import lock_state

TEXT_ROWS = np.array([(20200102.0, "000001.XSHE,600000.XSHG"), (20200103.0, "000002.XSHE")],
                     dtype=[("date", "f8"), ("stock_symbols", "<U6000")])


def bars(n, start=0):
    rows = np.zeros((n, 17))
    rows[:, 0] = np.arange(start, start + n) * 86400e9
    rows[:, 4] = np.arange(start, start + n) + 10.0
    return rows


def test_one_object_per_kind_made_once(vb, store, monkeypatch):
    calls = []
    real_init = vb.VlBcolz._init
    monkeypatch.setattr(vb.VlBcolz, "_init", lambda self, name: calls.append(name) or real_init(self, name))
    first = vb.VlBcolz("daily")
    assert vb.VlBcolz("daily") is first and vb.VlBcolz(name="daily") is first
    assert calls == ["daily"] and vb.VlBcolz._instance == {"daily": first}
    with pytest.raises(AttributeError):
        first.other = 1  # attributes are the slots only


def test_unknown_kind(vb, store):
    for _ in range(2):
        with pytest.raises(KeyError) as info:
            vb.VlBcolz("weekly")
        assert info.value.args == ("name (weekly) is not support.",)
        assert info.value.__cause__ is None and info.value.__suppress_context__
    assert "weekly" not in vb.VlBcolz._instance


def test_root_taken_at_first_use_of_a_kind(vb, store, tmp_path):
    daily = vb.VlBcolz("daily")
    vb.VlBcolz.CACHE_PATH = str(tmp_path / "elsewhere")
    assert vb.VlBcolz("daily").path == daily.path == str(store / "daily")
    assert vb.VlBcolz("minute").path == str(tmp_path / "elsewhere" / "minute")


def test_store_root_from_the_configured_data_path(py, tmp_path):
    import json
    data = tmp_path / "market"
    (tmp_path / ".vlquant").mkdir()
    (tmp_path / ".vlquant" / "config.yml").write_text("data:\n  path: %s\n" % data, encoding="utf-8")
    out = py("""
        import json
        from korvane.mod.velto.utils.vlbcolz import VlBcolz
        from korvane.mod.velto import setting
        print(json.dumps([VlBcolz.CACHE_PATH, VlBcolz("tick").shm_path("S"), setting.DATA_PATH]))
    """, home=tmp_path).stdout
    root, table, data_path = json.loads(out)
    assert root == data_path
    assert root == os.path.join(str(data), "vldata")
    assert table == os.path.join(str(data), "vldata", "tick", "S")
    assert not (data / "vldata").exists()  # nothing is created by import or by a kind object


def test_create_append_attach_carray(vb, store):
    daily = vb.VlBcolz("daily")
    made = daily.create("000001.XSHE", bars(3))
    assert isinstance(made, bcolz.carray) and made.rootdir == str(store / "daily" / "000001.XSHE")
    appended = daily.append("000001.XSHE", bars(2, start=3))
    assert isinstance(appended, bcolz.carray) and appended.shape == (5, 17)
    read = daily.attach("000001.XSHE")
    assert read.mode == "r"
    np.testing.assert_array_equal(read[:], np.vstack([bars(3), bars(2, start=3)]))
    # appended rows were flushed: a fresh open by the library itself sees them
    assert bcolz.open(str(store / "daily" / "000001.XSHE"))[:].shape == (5, 17)
    assert sorted(daily.list()) == ["000001.XSHE", "000001.XSHE.lock"]


def test_create_append_attach_ctable(vb, store):
    kind = vb.VlBcolz("industry_stocks")
    made = kind.create("801010", TEXT_ROWS[:1])
    assert isinstance(made, bcolz.ctable)
    kind.append("801010", TEXT_ROWS[1:])
    read = kind.attach("801010")
    assert read.names == ["date", "stock_symbols"]
    assert list(read["stock_symbols"][:]) == ["000001.XSHE,600000.XSHG", "000002.XSHE"]


def test_create_follows_the_kind_not_the_data(vb, store):
    # a single kind makes an array even from structured rows; a text kind a table
    assert isinstance(vb.VlBcolz("daily").create("S", TEXT_ROWS["date"]), bcolz.carray)
    assert isinstance(vb.VlBcolz("index_stocks").create("S", TEXT_ROWS), bcolz.ctable)


def test_data_passes_unchanged(vb, store):
    made = vb.VlBcolz("daily").create("S", np.arange(4, dtype=np.int32))
    assert made.dtype == np.int32 and made.shape == (4,)


def test_delete(vb, store):
    daily = vb.VlBcolz("daily")
    daily.create("A", bars(1))
    daily.create("B", bars(1))
    assert daily.delete("A") is None
    assert not (store / "daily" / "A").exists() and (store / "daily" / "A.lock").exists()
    assert daily.delete("B", force=True) is None
    assert not (store / "daily" / "B").exists() and (store / "daily" / "B.lock").exists()
    assert daily.delete("B", force=True) is False
    with pytest.raises(FileNotFoundError):
        daily.delete("B")
    assert sorted(daily.list()) == ["A.lock", "B.lock"]


def test_list_of_a_missing_kind_directory(vb, store):
    with pytest.raises(FileNotFoundError):
        vb.VlBcolz("minute").list()


def test_shm_path_and_module_lock(vb, store):
    tick = vb.VlBcolz("tick")
    assert tick.shm_path("S") == os.path.join(str(store), "tick", "S")
    for share in (False, True):
        lock = vb.lock(tick.shm_path("S"), share=share)
        assert isinstance(lock, vb.FileLock) and not lock.locked
        assert lock.path == tick.shm_path("S") + ".lock" and lock.share is share
    assert vb.lock("P").share is False


class Recorder(object):
    """Stands between the manager and bcolz: records the state of the table's
    lock file at each library call, then calls the library itself (or fails)."""

    def __init__(self, lock_path, fail=False):
        self.lock_path = lock_path
        self.fail = fail
        self.seen = []

    def _call(self, name, *args, **kwargs):
        self.seen.append((name, lock_state(self.lock_path)))
        if self.fail:
            raise OSError("library failure")
        return getattr(bcolz, name)(*args, **kwargs)

    def open(self, *a, **k):
        return self._call("open", *a, **k)

    def carray(self, *a, **k):
        return self._call("carray", *a, **k)

    def ctable(self, *a, **k):
        return self._call("ctable", *a, **k)


@pytest.mark.parametrize("fail", [False, True])
@pytest.mark.parametrize("call, library, state", [
    (lambda k: k.create("S", bars(1)), "carray", "exclusive"),
    (lambda k: k.append("S", bars(1)), "open", "exclusive"),
    (lambda k: k.attach("S"), "open", "shared"),
    (lambda k: k.attach("S", "a"), "open", "exclusive"),
    (lambda k: k.attach("S", mode="w"), "open", "exclusive"),
], ids=["create", "append", "attach", "attach-a", "attach-w"])
def test_lock_held_around_each_library_call(vb, store, monkeypatch, call, library, state, fail):
    daily = vb.VlBcolz("daily")
    if library == "open":
        daily.create("S", bars(2))
    lock_path = daily.shm_path("S") + ".lock"
    spy = Recorder(lock_path, fail=fail)
    monkeypatch.setattr(vb, "bcolz", spy)
    if fail:
        with pytest.raises(OSError, match="library failure"):
            call(daily)
    else:
        call(daily)
    assert spy.seen == [(library, state)]
    assert lock_state(lock_path) == "free"  # released, also when the library raised


@pytest.mark.parametrize("force", [False, True])
def test_delete_holds_the_exclusive_lock_and_releases_it_on_error(vb, store, monkeypatch, force):
    daily = vb.VlBcolz("daily")
    daily.create("S", bars(1))
    lock_path = daily.shm_path("S") + ".lock"
    seen = []
    import shutil
    real = shutil.rmtree

    def rmtree(path):
        seen.append(lock_state(lock_path))
        real(path)
        raise PermissionError("removal failed")

    monkeypatch.setattr(vb, "shutil", types.SimpleNamespace(rmtree=rmtree))
    with pytest.raises(PermissionError):
        daily.delete("S", force=force)
    assert seen == ["exclusive"] and lock_state(lock_path) == "free"


def test_module_attach_passes_path_mode_and_keywords(vb, store, monkeypatch):
    daily = vb.VlBcolz("daily")
    daily.create("S", bars(2))
    calls = []

    class Spy(object):
        def open(self, *args, **kwargs):
            calls.append((args, kwargs, lock_state(args[0] + ".lock")))
            return bcolz.open(*args)  # the library's open itself takes no further keywords

    monkeypatch.setattr(vb, "bcolz", Spy())
    path = daily.shm_path("S")
    table = vb.attach(path)
    assert calls[-1] == ((path, "r"), {}, "shared") and table.mode == "r"
    vb.attach(path, "r", auto_flush=False)
    assert calls[-1] == ((path, "r"), {"auto_flush": False}, "shared")
    vb.attach(path, mode="a")
    assert calls[-1] == ((path, "a"), {}, "exclusive")
    daily.attach("S")
    assert calls[-1] == ((path, "r"), {}, "shared")


def test_shm_path_and_list_take_no_lock(vb, store, monkeypatch):
    daily = vb.VlBcolz("daily")
    daily.create("S", bars(1))
    made = []
    real = vb.FileLock
    monkeypatch.setattr(vb, "FileLock", lambda *a, **k: made.append(a) or real(*a, **k))
    daily.shm_path("S")
    daily.list()
    assert made == []
    daily.attach("S")
    assert made == [(daily.shm_path("S") + ".lock",)]


HOLD = """
import sys
from korvane.mod.velto.utils import vlbcolz
with vlbcolz.lock(sys.argv[1], share=True):
    print("held", flush=True)
    sys.stdin.readline()
"""


@pytest.fixture
def reader_process(vb, store):
    """A second process holding the shared lock of a table until told to let go."""
    procs = []

    def start(rootdir):
        env = dict(os.environ)
        here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        env["PYTHONPATH"] = os.pathsep.join([os.path.join(here, "host"), here])
        proc = subprocess.Popen([sys.executable, "-c", HOLD, rootdir], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, env=env, text=True)
        procs.append(proc)
        assert proc.stdout.readline().strip() == "held"
        return proc

    yield start
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.wait(10)


def test_reader_in_another_process_delays_a_writer(vb, store, reader_process):
    daily = vb.VlBcolz("daily")
    daily.create("S", bars(1))
    reader = reader_process(daily.shm_path("S"))
    done = []
    writer = threading.Thread(target=lambda: done.append(daily.append("S", bars(1, start=1))))
    writer.start()
    writer.join(0.5)
    assert writer.is_alive() and not done  # waits while the reader holds the table
    reader.stdin.write("\n")
    reader.stdin.flush()
    writer.join(10)
    assert done and daily.attach("S")[:].shape == (2, 17)


def test_readers_share(vb, store, reader_process):
    daily = vb.VlBcolz("daily")
    daily.create("S", bars(3))
    reader_process(daily.shm_path("S"))
    got = []
    other = threading.Thread(target=lambda: got.append(daily.attach("S")[:]))
    other.start()
    other.join(10)
    assert not other.is_alive() and got[0].shape == (3, 17)


ORDINARY = ["000001.SZ", "IF2401", "10004321.XSHG", "平安银行", "a..b", "...", ".hidden", "x y"]
HOSTILE = ["", ".", "..", "../x", "a/b", "/abs", "x/..", "a\0b", "../../outside"]


@pytest.mark.parametrize("symbol", HOSTILE)
@pytest.mark.parametrize("method", ["create", "append", "attach", "delete"])
def test_hostile_symbols_are_refused_with_nothing_touched(vb, store, monkeypatch, symbol, method):
    daily = vb.VlBcolz("daily")
    daily.create("T", bars(1))
    outside = store / "x"
    outside.mkdir()
    (outside / "keep").write_text("data")
    before = sorted(str(p) for p in store.rglob("*"))
    made = []
    monkeypatch.setattr(vb, "FileLock", lambda *a, **k: made.append(a))
    args = {"create": (symbol, bars(1)), "append": (symbol, bars(1)), "attach": (symbol,),
            "delete": (symbol,)}[method]
    with pytest.raises(ValueError) as info:
        getattr(daily, method)(*args)
    assert repr(symbol) in str(info.value)
    assert made == []  # no lock made, hence none taken
    assert sorted(str(p) for p in store.rglob("*")) == before
    if method == "delete":
        with pytest.raises(ValueError):
            daily.delete(symbol, force=True)
        assert (outside / "keep").read_text() == "data"


@pytest.mark.parametrize("symbol", [b"../x", b"", b"a/b"])
def test_hostile_path_like_symbols(vb, store, symbol):
    with pytest.raises(ValueError):
        vb.VlBcolz("daily").delete(symbol)
    assert not store.exists()


@pytest.mark.parametrize("symbol", ORDINARY)
def test_ordinary_symbols_pass(vb, store, symbol):
    daily = vb.VlBcolz("daily")
    daily.create(symbol, bars(1))
    daily.append(symbol, bars(1, start=1))
    assert daily.attach(symbol)[:].shape == (2, 17)
    assert symbol in daily.list() and os.path.dirname(daily.shm_path(symbol)) == daily.path
    assert daily.delete(symbol) is None and symbol not in daily.list()


def test_module_attach_takes_a_path_unchecked(vb, store):
    daily = vb.VlBcolz("daily")
    daily.create("S", bars(2))
    nested = os.path.join(daily.path, "..", "daily", "S")
    assert vb.attach(nested)[:].shape == (2, 17)


TAKE_EXCLUSIVE = """
import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("taken")
"""


def test_module_attach_with_a_keyword_bcolz_refuses(vb, store, monkeypatch):
    """The library's own TypeError reaches the caller, and the lock is given
    back on leaving (not when the lock object is collected: it is kept)."""
    daily = vb.VlBcolz("daily")
    daily.create("S", bars(2))
    path = daily.shm_path("S")
    kept, exits = [], []

    class Kept(vb.FileLock):
        def __init__(self, *args, **kwargs):
            super(Kept, self).__init__(*args, **kwargs)
            kept.append(self)

        def __exit__(self, *exc):
            exits.append(exc)
            return super(Kept, self).__exit__(*exc)

    monkeypatch.setattr(vb, "FileLock", Kept)
    with pytest.raises(TypeError) as direct:
        bcolz.open(path, "r", no_such_keyword=1)
    with pytest.raises(TypeError) as info:
        vb.attach(path, no_such_keyword=1)
    assert str(info.value) == str(direct.value)
    assert exits == [(TypeError, info.value, None)]
    assert len(kept) == 1 and not kept[0].locked
    env = dict(os.environ)
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(here, "host"), here])
    proc = subprocess.run([sys.executable, "-c", TAKE_EXCLUSIVE, path + ".lock"], capture_output=True, text=True,
                          env=env, timeout=30)
    assert proc.stdout.strip() == "taken", proc.stderr
