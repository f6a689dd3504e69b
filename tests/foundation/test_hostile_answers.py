"""Answers written as a hostile or spoofed server would: the client survives each
one, and either refuses it with pickle.UnpicklingError or gives a sound object
whose ordinary uses work. Each runs in a subprocess, so a crash shows as one."""
import json
import pickle
import zlib

import numpy as np
import pandas as pd
import pytest

from korvane.mod.velto.utils.vlrpc import APIClient


class Response(object):
    def __init__(self, content, status_code=200):
        self.content, self.status_code = content, status_code


BUILDERS = r"""
    import codecs, copyreg, json, pickle, pickletools, resource, struct, sys, zlib
    import numpy as np
    import pandas as pd
    from pandas._libs.internals import _unpickle_block
    from pandas.core.indexes.base import _new_Index
    from pandas.core.indexes.datetimes import _new_DatetimeIndex
    from pandas.core.internals.managers import BlockManager, SingleBlockManager
    from korvane.mod.velto.utils.vlrpc import APIClient

    class R(object):
        # An object that pickles as func(*args) with a state, list items and dict items.
        def __init__(self, func, args, state=None, items=None, pairs=None):
            self.func, self.args, self.state, self.items, self.pairs = func, args, state, items, pairs

        def __reduce__(self):
            return (self.func, self.args, self.state, iter(self.items) if self.items else None,
                    iter(self.pairs) if self.pairs else None)

    class New(R):
        # pickled as a NEWOBJ of the class it names
        @property
        def __class__(self):
            return self.args[0]

    def new(cls, state):
        return New(copyreg.__newobj__, (cls,), state)

    def backed(cls, dtype, values, attrs=None):
        unpickle, (_, checksum, _) = pd.Categorical(["a"]).__reduce_ex__(2)[:2]
        return R(unpickle, (cls, checksum, None), (dtype, values, attrs or {}))

    def frame(blocks, axes):
        mgr = R(BlockManager, (tuple(R(_unpickle_block, b) for b in blocks), axes))
        return new(pd.DataFrame, {"_mgr": mgr, "_typ": "dataframe", "_metadata": [], "attrs": {},
                                  "_flags": {"allows_duplicate_labels": True}})

    def series(values, index, locs=None):
        state = ([index], [values], [index], {"0.14.1": {"axes": [index], "blocks": [
            {"values": values, "mgr_locs": locs or slice(0, len(index), 1)}]}})
        mgr = new(SingleBlockManager, state)
        return new(pd.Series, {"_mgr": mgr, "_typ": "series", "_metadata": ["_name"], "attrs": {},
                               "_flags": {"allows_duplicate_labels": True}, "_name": None})

    def body(obj):
        return pickletools.optimize(pickle.dumps(obj, protocol=4))

    def strip(data):  # a pickle's opcodes without its header and STOP, for splicing
        return pickletools.optimize(data)[2:-1]

    CORE = np.ndarray.__reduce__(np.arange(1))[0].__module__.encode()
    RECONSTRUCT = np.ndarray.__reduce__(np.arange(1))[0]

    def limit_memory(room):
        # Allocations beyond `room` bytes more than the interpreter holds now fail loudly.
        usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (usage + room, resource.RLIM_INFINITY))

    class Response(object):
        def __init__(self, content):
            self.content, self.status_code = content, 200

    client = APIClient(base_url="http://127.0.0.1:1/sdk/")

    def answer(data):
        return client._handle_response(Response(pickle.dumps(zlib.compress(data))))
"""

HOSTILE = BUILDERS + r"""
    DTA = pd.core.arrays.DatetimeArray
    F8 = np.dtype("f8")
    cases = {}
    # a frame whose index is 10**7 long over a block of 2 rows
    cases["frame-short-block"] = body(frame([(np.zeros((1, 2)), slice(0, 1, 1), 2)],
                                            [pd.Index(["a"]), pd.RangeIndex(10 ** 7)]))
    cases["frame-columns-twice"] = body(frame([(np.zeros((2, 2)), np.array([0, 0]), 2)],
                                              [pd.Index(["a", "b"]), pd.RangeIndex(2)]))
    cases["frame-column-outside"] = body(frame([(np.zeros((1, 2)), np.array([5]), 2)],
                                               [pd.Index(["a"]), pd.RangeIndex(2)]))
    cases["frame-block-1d"] = body(frame([(np.zeros(2), slice(0, 1, 1), 2)], [pd.Index(["a"]), pd.RangeIndex(2)]))
    cases["frame-attrs"] = body(new(pd.DataFrame, {"_mgr": R(BlockManager, ((), [pd.Index([]), pd.RangeIndex(0)])),
                                                   "attrs": [1]}))
    cases["series-long-block"] = body(series(np.zeros(3), pd.RangeIndex(2)))
    # datetime arrays around values that are not datetimes
    cases["datetimearray-float"] = body(R(_new_DatetimeIndex, (pd.DatetimeIndex, {
        "data": backed(DTA, np.dtype("M8[ns]"), np.arange(3.0)), "name": None})))
    cases["datetimearray-tz-float"] = body(R(_new_DatetimeIndex, (pd.DatetimeIndex, {
        "data": backed(DTA, pd.DatetimeTZDtype(tz="UTC"), np.arange(3.0)), "name": None})))
    cases["datetimearray-series"] = body(series(backed(DTA, np.dtype("M8[ns]"), np.arange(2.0)), pd.RangeIndex(2)))
    cases["datetimearray-wrong-freq"] = body(R(_new_DatetimeIndex, (pd.DatetimeIndex, {
        "data": backed(DTA, np.dtype("M8[ns]"), np.array([0, 5, 7], "M8[ns]"), {"_freq": pd.offsets.Nano(1)}),
        "name": None})))
    cases["fy5253-freq"] = body(R(_new_DatetimeIndex, (pd.DatetimeIndex, {
        "data": backed(DTA, np.dtype("M8[ns]"), np.array([0], "M8[ns]"),
                       {"_freq": R(pd.offsets.FY5253, (1, False, 1, 2 ** 30, "nearest"))}), "name": None})))
    cases["fy5253"] = body(R(pd.offsets.FY5253, (1, False, 1, 2 ** 30, "nearest")))
    cases["offset-huge-count"] = body(R(pd.offsets.Day, (10 ** 15, False)))
    cases["offset-normalize"] = body(R(pd.offsets.Day, (1, True)))
    cases["offset-businesshour"] = body(pd.offsets.BusinessHour())
    # codes outside their levels and categories
    level = pd.Index(["a", "b"])
    cases["multiindex-codes"] = body(R(_new_Index, (pd.MultiIndex, {
        "levels": [level], "codes": [np.array([0, 7], "i1")], "names": [None], "sortorder": None})))
    cases["multiindex-negative"] = body(R(_new_Index, (pd.MultiIndex, {
        "levels": [level], "codes": [np.array([0, -5], "i1")], "names": [None], "sortorder": None})))
    cases["multiindex-sortorder"] = body(R(_new_Index, (pd.MultiIndex, {
        "levels": [level], "codes": [np.array([1, 0], "i1")], "names": [None], "sortorder": 1})))
    # the code list, shared through the memo, grows after the index is made
    good = strip(pickle.dumps(R(_new_Index, (pd.MultiIndex, {
        "levels": [level], "codes": [np.array([0, 1], "i1")], "names": [None], "sortorder": None})), protocol=2))
    codes_at = good.index(b"X\x05\x00\x00\x00codes") + len(b"X\x05\x00\x00\x00codes")
    assert good[codes_at:codes_at + 1] == b"]"
    cases["multiindex-codes-memo"] = (b"\x80\x02" + good[:codes_at] + b"]r\x90\x03\x00\x00" + good[codes_at + 1:]
                                      + b"r\x91\x03\x00\x000j\x90\x03\x00\x00"
                                      + strip(pickle.dumps(np.array([0, 9], "i1"), protocol=2)) + b"a0j\x91\x03\x00\x00.")
    cats = pd.CategoricalDtype(["a", "b"])
    CAT = pd.Categorical
    cases["categorical-codes"] = body(series(backed(CAT, cats, np.array([0, 100], "i1")), pd.RangeIndex(2)))
    cases["categoricalindex-codes"] = body(R(_new_Index, (pd.CategoricalIndex, {
        "data": backed(CAT, cats, np.array([0, -9], "i1")), "name": None})))
    cases["categorical-float-codes"] = body(series(backed(CAT, cats, np.array([0.0, 1.0])), pd.RangeIndex(2)))
    cases["categorical-other-dtype"] = body(series(backed(CAT, np.dtype("i8"), np.array([0, 1], "i1")), pd.RangeIndex(2)))
    cases["categorical-duplicate-categories"] = body(series(backed(CAT, new(pd.CategoricalDtype, {
        "categories": pd.Index(["a", "a"]), "ordered": False}), np.array([0, 1], "i1")), pd.RangeIndex(2)))
    cases["period-floats"] = body(R(_new_Index, (pd.PeriodIndex, {
        "data": backed(pd.core.arrays.PeriodArray, pd.PeriodDtype("M"), np.arange(2.0)), "name": None})))
    cases["masked-short-mask"] = body(series(new(pd.core.arrays.IntegerArray, {
        "_data": np.arange(2), "_mask": np.zeros(1, bool)}), pd.RangeIndex(2)))
    cases["masked-float-data"] = body(series(new(pd.core.arrays.IntegerArray, {
        "_data": np.arange(2.0), "_mask": np.zeros(2, bool)}), pd.RangeIndex(2)))
    cases["boolean-int-mask"] = body(series(new(pd.core.arrays.BooleanArray, {
        "_data": np.zeros(2, bool), "_mask": np.zeros(2, "i8")}), pd.RangeIndex(2)))
    cases["string-ints"] = body(series(backed(pd.core.arrays.StringArray, pd.StringDtype(),
                                              np.array([1, 2], object)), pd.RangeIndex(2)))
    cases["range-index-huge"] = body(pd.RangeIndex(10 ** 12))
    cases["timestamp-resolution"] = body(R(pd.Timestamp(0).__reduce__()[0], (0, None, None, 99)))
    cases["timestamp-out-of-bounds"] = body(R(pd.Timestamp(0).__reduce__()[0], (2 ** 64, None, None, 10)))
    cases["timestamp-far"] = body(R(pd.Timestamp(0).__reduce__()[0], (2 ** 62, None, None, 7)))  # pandas' own range
    cases["timestamp-tz-text"] = body(R(pd.Timestamp(0).__reduce__()[0], (0, None, "Asia/Shanghai", 10)))
    cases["timedelta-out-of-bounds"] = body(R(pd.Timedelta(0).__reduce__()[0], (2 ** 62, 7)))
    cases["tzdtype-text"] = body(new(pd.DatetimeTZDtype, {"unit": "ns", "tz": "UTC"}))
    cases["pytz-unknown-zone"] = body(R(sys.modules["pytz"]._p, ("No/Such_Zone",)))
    cases["zoneinfo-path"] = body(R(getattr, (sys.modules["zoneinfo"].ZoneInfo, "_unpickle"))) [:-1] + b"X\x10\x00\x00\x00../../etc/passwdK\x01\x86R."

    # numpy: states numpy would trust
    from pickleops import glob, tup, num, text, raw

    def dtype(code, state):
        return glob(b"numpy", b"dtype") + tup(text(code), b"I00\n", b"I01\n") + b"R" + state + b"b"

    def plain_state(order, flags, elsize=-1, align=-1):
        return tup(num(3), text(order), b"N", b"N", b"N", num(elsize), num(align), num(flags))

    def array(shape, dt, data, order=b"I00\n"):
        return (glob(CORE, b"_reconstruct") + tup(glob(b"numpy", b"ndarray"), tup(num(0)), raw(b"b")) + b"R"
                + tup(num(1), tup(*[num(n) for n in shape]), dt, order, data) + b"b")

    OBJ = dtype("O8", plain_state("|", 63))
    ADDRESS = struct.pack("<Q", 0x4141414141414141)
    cases["dtype-six-items"] = dtype("f8", tup(num(3), text("<"), b"N", b"N", b"N", num(-1))) + b"."
    cases["dtype-kind"] = dtype("x8", plain_state("<", 0)) + b"."
    cases["object-array-1000"] = array((1000,), OBJ, b"(" + num(1) + num(2) + b"l") + b"."
    cases["object-array-bytes"] = array((1,), OBJ, raw(ADDRESS)) + b"."
    # the fields of a checked record dtype change after the check (its dict is shared through the memo)
    fields = b"(" + text("a") + tup(dtype("i8", plain_state("<", 0)), num(0)) + b"dp900\n"
    record = dtype("V8", tup(num(3), text("|"), b"N", tup(text("a")), fields, num(8), num(1), num(16)))
    cases["record-fields-memo"] = (record + b"p901\n0" + b"g900\n" + text("a") + tup(OBJ, num(0)) + b"s0"
                                   + array((1,), b"g901\n", raw(ADDRESS)) + b".")
    cases["record-object-offset"] = array((1,), dtype("V8", tup(num(3), text("|"), b"N", tup(text("o")), b"(" + text("o")
                                          + tup(OBJ, num(4096)) + b"d", num(8), num(1), num(27))), raw(ADDRESS)) + b"."
    cases["array-short-data"] = array((10 ** 6,), dtype("f8", plain_state("<", 0)), raw(bytes(16))) + b"."
    cases["array-zero-itemsize"] = array((10 ** 12,), dtype("S0", plain_state("|", 0, 0, 1)), raw(b"")) + b"."
    cases["array-huge-shape"] = array((2 ** 40, 2 ** 40), dtype("f8", plain_state("<", 0)), raw(bytes(8))) + b"."
    cases["array-subclass"] = body(R(np.ndarray.__reduce__(np.arange(1))[0], (np.matrix, (0,), b"b"),
                                     np.arange(1).__reduce__()[2]))
    cases["array-setitem"] = array((2,), dtype("f8", plain_state("<", 0)), raw(bytes(16))) + num(0) + num(5) + b"s."
    cases["frombuffer-objects"] = (glob(CORE.replace(b"multiarray", b"numeric"), b"_frombuffer")
                                   + tup(raw(ADDRESS), OBJ, tup(num(1)), text("C")) + b"R.")
    cases["scalar-short"] = glob(CORE, b"scalar") + tup(dtype("f8", plain_state("<", 0)), raw(b"\x00")) + b"R."
    cases["scalar-record-objects"] = (glob(CORE, b"scalar") + tup(dtype("V8", tup(num(3), text("|"), b"N", tup(text("o")),
                                      b"(" + text("o") + tup(OBJ, num(0)) + b"d", num(8), num(1), num(27))), raw(ADDRESS))
                                      + b"R.")
    cases["object-subarray-huge"] = array((1,), dtype("V8", tup(num(3), text("|"), tup(OBJ, tup(num(10 ** 9))), b"N", b"N",
                                                                num(8 * 10 ** 9), num(8), num(63))),
                                          b"(" + tup(num(1)) + b"l") + b"."
    # sizes claimed and not held, or repeated without limit
    cases["frozenset-range"] = glob(b"builtins", b"frozenset") + tup(glob(b"builtins", b"range") + tup(num(10 ** 12)) + b"R") + b"R."
    cases["list-range"] = glob(b"builtins", b"list") + tup(glob(b"builtins", b"range") + tup(num(10 ** 9)) + b"R") + b"R."
    cases["bytearray8-4gib"] = b"\x80\x05\x96" + struct.pack("<Q", 4 << 30) + b"xx."
    cases["binunicode8-4gib"] = b"\x80\x04\x8d" + struct.pack("<Q", 4 << 30) + b"xx."
    cases["binbytes-2gib"] = b"\x80\x03B" + struct.pack("<I", 2 << 30) + b"xx."
    cases["long4-1gib"] = b"\x80\x02\x8b" + struct.pack("<I", 1 << 30) + b"xx."
    cases["frame-4gib"] = b"\x80\x04\x95" + struct.pack("<Q", 4 << 30) + b"N."
    cases["nested-lists"] = b"\x80\x02" + b"]" * 100000 + b"a" * 99999 + b"."
    cases["build-on-list"] = b"\x80\x02]}b."
    cases["list-holds-itself"] = b"\x80\x02]q\x00h\x00a."

    limit_memory(1 << 30)

    def use(value):
        # the ordinary uses of what came back
        repr(value)
        if isinstance(value, (pd.DataFrame, pd.Series)):
            value.sort_index()
            value.iloc[: 1]
            repr(value.reindex(value.index[:1]))
        elif isinstance(value, pd.Index):
            value.sort_values()
            value[: 1]
        elif isinstance(value, pd._libs.tslibs.offsets.BaseOffset):
            pd.Timestamp("2024-01-02") + value
        elif isinstance(value, list):
            value[: 1]
        elif isinstance(value, pd.Timestamp):
            value > pd.Timestamp(0)
            value.isoformat()

    results = {}
    for name, data in cases.items():
        try:
            value = answer(data)
        except pickle.UnpicklingError as exc:
            results[name] = "refused"
        except Exception as exc:
            results[name] = "%s: %s" % (type(exc).__name__, exc)
        else:
            use(value)
            results[name] = "sound"
    print(json.dumps(results))
"""

SOUND = {"list-holds-itself", "timestamp-far"}


def test_hostile_answers_are_refused_or_sound(py, tmp_path):
    proc = py(HOSTILE, home=tmp_path, check=False, env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    results = json.loads(proc.stdout.splitlines()[-1])
    assert len(results) > 60
    assert {name for name, r in results.items() if r != "refused"} == SOUND, results
    assert all(results[name] == "sound" for name in SOUND)


SHARED = BUILDERS + r"""
    # Small answers that share one object through the memo many times over.
    placement = slice(0, 120000, 1)
    values = np.zeros((1, 120000))
    cases = {}
    cases["placement-expanded-per-block"] = body(frame([(values, placement, 2)] * 30000,
                                                       [pd.RangeIndex(1), pd.RangeIndex(120000)]))
    data = bytes(1 << 20)
    cases["bytes-copied-per-array"] = body([R(RECONSTRUCT, (np.ndarray, (0,), b"b"),
                                              (1, (1 << 17,), np.dtype("f8"), False, data)) for _ in range(1500)])
    state = (1, (1 << 17,), np.dtype("f8"), False, data)
    cases["state-per-reconstruct"] = body([R(RECONSTRUCT, (np.ndarray, (0,), b"b"), state) for _ in range(3000)])
    text = "x" * (1 << 20)
    cases["bytes-per-codecs-call"] = pickle.dumps([R(codecs.encode, (text, "latin1")) for _ in range(1500)], protocol=2)
    limit_memory(1 << 30)
    results = {}
    for name, data in cases.items():
        try:
            answer(data)
            results[name] = "loaded"
        except pickle.UnpicklingError as exc:
            results[name] = "refused: %d bytes" % len(data)
        except Exception as exc:
            results[name] = "%s: %s" % (type(exc).__name__, exc)
    print(json.dumps(results))
"""


def test_answers_that_share_one_object_many_times_are_refused(py, tmp_path):
    proc = py(SHARED, home=tmp_path, check=False,
              env={"OPENBLAS_NUM_THREADS": "1"})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    results = json.loads(proc.stdout.splitlines()[-1])
    assert len(results) == 4 and all(r.startswith("refused") for r in results.values()), results


POPPED = BUILDERS + r"""
    # Values popped at once: what the reader no longer needs is freed as it goes.
    n = 20 << 20
    limit_memory(256 << 20)
    for unit in (b")0", b"]0", b"}0", b"X\x03\x00\x00\x00abc0", b"(]]\x8f1", b"(J\x01\x02\x03\x04t0"):
        data = b"\x80\x04" + unit * (n // len(unit)) + b"N."
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        value = answer(data)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(unit, value, len(data) >> 20, grown >> 10)
"""


def test_values_popped_at_once_are_freed_while_reading(py, tmp_path):
    lines = py(POPPED, home=tmp_path, env={"OPENBLAS_NUM_THREADS": "1"}).stdout.splitlines()
    assert len(lines) == 6
    for line in lines:
        unit, value, size_mib, grown_mib = line.rsplit(" ", 3)
        assert value == "None"
        assert int(grown_mib) <= 3 * int(size_mib) + 32, line  # in the order of the answer itself


READ_ONLY = r"""
    import pickle, sys, zlib
    from korvane.mod.velto.utils.vlrpc import APIClient

    class Response(object):
        def __init__(self, content):
            self.content, self.status_code = content, 200

    client = APIClient(base_url="http://127.0.0.1:1/sdk/")
    data = open(sys.argv[1] if len(sys.argv) > 1 else "answer.pickle", "rb").read()
    try:
        client._handle_response(Response(pickle.dumps(zlib.compress(data[:-1] + b"\xff"))))
    except pickle.UnpicklingError as exc:
        print("refused:", exc)
    print(sorted(m for m in ("numpy", "pandas", "pytz") if m in sys.modules))

    # Now with numpy and pandas loaded and their reconstructors and constructors counted.
    import numpy as np
    import pandas as pd
    import pandas._libs.internals as internals
    import pandas.core.indexes.base as base
    import pandas.core.indexes.datetimes as datetimes
    import pandas.core.internals.managers as managers
    core = sys.modules[np.ndarray.__reduce__(np.arange(1))[0].__module__]
    calls = {}

    def counted(module, name):
        real = getattr(module, name)

        def hook(*args, **kwargs):
            calls[name] = calls.get(name, 0) + 1
            return real(*args, **kwargs)
        setattr(module, name, hook)

    internal = [(core, "_reconstruct"), (internals, "_unpickle_block"), (base, "_new_Index"),
                (datetimes, "_new_DatetimeIndex")]
    public = [(pd, "DataFrame"), (pd, "concat"), (np, "empty"), (pd, "RangeIndex")]
    for module, name in internal + public:
        counted(module, name)

    def read_then_fail():
        try:
            client._handle_response(Response(pickle.dumps(zlib.compress(data[:-1] + b"\xff"))))
        except pickle.UnpicklingError:
            pass

    read_then_fail()
    print("read", sum(calls.values()))
    frame = client._handle_response(Response(pickle.dumps(zlib.compress(data))))
    print("rebuilt", sorted(calls))
    calls.clear()
    try:
        pickle.loads(data[:-1] + b"\xff")
    except pickle.UnpicklingError:
        pass
    print("standard", sorted(calls))
"""


def test_no_numpy_or_pandas_code_runs_while_the_bytes_are_read(py, tmp_path):
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": ["x", "y"]},
                         index=pd.date_range("2024-01-01", periods=2, freq="min", tz="Asia/Shanghai"))
    (tmp_path / "answer.pickle").write_bytes(pickle.dumps(frame, protocol=2))
    lines = py(READ_ONLY, home=tmp_path, cwd=str(tmp_path)).stdout.splitlines()
    assert lines[0].startswith("refused: invalid load key")
    assert lines[1] == "[]"  # reading imports neither
    assert lines[2] == "read 0"
    rebuilt = lines[3]
    for name in ("_reconstruct", "_unpickle_block", "_new_Index", "_new_DatetimeIndex"):
        assert name not in rebuilt  # the rebuild never reaches their internal reconstructors
    assert "DataFrame" in rebuilt and "empty" in rebuilt  # it goes through the public ones (hooks are live)
    # the standard unpickler runs their reconstructors before it meets the bad byte
    assert all(name in lines[4] for name in ("_reconstruct", "_unpickle_block", "_new_Index", "_new_DatetimeIndex"))


def _answer(data):
    return Response(pickle.dumps(zlib.compress(data)))


CAP = r"""
    import pickle, zlib
    from korvane.mod.velto.utils.vlrpc import APIClient

    class Response(object):
        def __init__(self, content):
            self.content, self.status_code = content, 200

    client = APIClient(base_url="http://127.0.0.1:1/sdk/")
    for size in (999000, 1000001, 50 * 10 ** 6):
        data = pickle.dumps(b"\0" * (size - 20), protocol=4)
        data = data + b"\0" * (size - len(data))  # trailing bytes after STOP are never read
        try:
            value = client._handle_response(Response(pickle.dumps(zlib.compress(data))))
            print(size, "loaded", len(value))
        except pickle.UnpicklingError as exc:
            print(size, "refused", exc)
"""


def test_answers_inflate_only_up_to_the_cap(py, tmp_path):
    out = py(CAP, home=tmp_path, env={"KORVANE_MAX_ANSWER_BYTES": "1000000"}).stdout.splitlines()
    assert out[0].split()[:2] == ["999000", "loaded"]
    for line in out[1:]:
        size, what, message = line.split(" ", 2)
        assert what == "refused" and "1000000" in message and "KORVANE_MAX_ANSWER_BYTES" in message


@pytest.mark.parametrize("value", ["", "0", "-5", "1e9", "lots", "99999999999999999999"])
def test_a_bad_answer_cap_fails_the_import(py, tmp_path, value):
    proc = py("from korvane.mod.velto.utils import vlrpc", home=tmp_path, check=False,
              env={"KORVANE_MAX_ANSWER_BYTES": value})
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    assert last.startswith("ValueError") and "KORVANE_MAX_ANSWER_BYTES" in last


@pytest.mark.parametrize("stream", [
    zlib.compress(pickle.dumps(1))[:-3],              # truncated
    zlib.compress(pickle.dumps(1))[:2] + b"\xff" * 8,  # corrupt
    b"",
])
def test_a_broken_stream_is_zlibs_error(root_client, stream):
    with pytest.raises(zlib.error):
        root_client._handle_response(Response(pickle.dumps(stream)))


@pytest.fixture
def root_client(tmp_path, monkeypatch):
    from korvane.mod.velto import setting
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))
    return APIClient(base_url="http://127.0.0.1:1/sdk/")


@pytest.mark.parametrize("data, message", [
    (b"\x80\x05\x96" + (4 << 30).to_bytes(8, "little") + b"xx.", "truncated"),
    (b"\x80\x04\x95" + (1 << 62).to_bytes(8, "little") + b"N.", "truncated"),
    (b"\x80\x06N.", None),
    (b"\x80\x02N", "truncated"),
    (b"\x80\x02(N", "truncated"),
    (b"\x80\x02h\x05.", "Memo value not found"),
    (b"\x80\x020.", "underflow"),
    (b"\x80\x02\x01.", "invalid load key"),
    (b"\x80\x02P1\n.", "persistent"),
    (b"\x80\x02\x82\x01.", "extension"),
    (b"\x80\x05\x97.", "buffer"),
])
def test_malformed_pickles_fail_as_a_load_would(root_client, data, message):
    if message is None:  # an unknown protocol is the standard unpickler's ValueError
        with pytest.raises(ValueError, match="unsupported pickle protocol"):
            pickle.loads(data)
        with pytest.raises(ValueError, match="unsupported pickle protocol"):
            root_client._handle_response(_answer(data))
        return
    with pytest.raises(pickle.UnpicklingError, match=message):
        root_client._handle_response(_answer(data))


def _outcome(load, data):
    try:
        value = load(data)
    except Exception as exc:  # the type is what must match
        return type(exc)
    return type(value), value


@pytest.mark.parametrize("data", [
    # protocol 0 numbers: INT is C's base-0 parse, then int(text, 0); LONG is int(text, 0)
    b"I010\n.", b"I0x1f\n.", b"I+1\n.", b"I-0\n.", b"I08\n.", b"I1_0\n.", b"L010L\n.", b"L0x10L\n.", b"L1_0L\n.",
    b"I00\n.", b"I01\n.", b"I 1\n.", b"I+0\n.", b"I000\n.", b"I0\n.", b"I1\n.", b"I2\n.", b"I1\x00x\n.", b"I5 \n.",
    b"I0b101\n.", b"I-0x10\n.", b"I--1\n.", b"I1__0\n.", b"I\xff\n.", b"I99999999999999999999999\n.", b"I\n.",
    b"L\n.", b"LL\n.", b"L00L\n.", b"L 5 L\n.", b"L12\n.", b"L-0x10L\n.", b"L\xffL\n.",
    b"p\n.", b"Np\n.", b"p1\n.", b"g\n.", b"Np-1\n.", b"Npx\n.",
    # the memo: a key put beyond the memo, then again once the memo reached it, is one key
    b"\x80\x04K\x0aq\x01K\x0bq\x00K\x0cq\x01K\x0e\x94h\x02.",
    b"\x80\x04K\x0aq\x01K\x0bq\x00K\x0cq\x01K\x0e\x94K\x0f\x94h\x03.",
    b"\x80\x04K\x0ar\x05\x00\x00\x00K\x0b\x94\x94\x94\x94\x94K\x0c\x94h\x05.",
    b"\x80\x04K\x0aq\x02K\x0b\x94K\x0c\x94K\x0d\x94K\x0e\x94h\x03.",
    # INST names are ASCII and need a mark
    b"(i\xff\nx\n.", b"i\n", b"c\xff\nx\n.",
])
def test_numbers_and_the_memo_read_as_a_load_does(root_client, data):
    ours = _outcome(lambda d: root_client._handle_response(_answer(d)), data)
    assert ours == _outcome(pickle.loads, data)


@pytest.mark.parametrize("data", [
    b"\x80\x04\x8c\x03\xed\xa0\x80\x94\x8c\x01x\x93.",       # STACK_GLOBAL module holding a lone surrogate
    b"\x80\x04\x8c\x08builtins\x8c\x03\xed\xa0\x80\x93.",    # ... its name
    b"\x80\x02\x8c\x03\xed\xa0\x80\x8c\x01x\x93.",           # in a protocol that maps Python 2 names
])
def test_a_name_that_is_not_text_is_refused(root_client, data):
    with pytest.raises(pickle.UnpicklingError):
        root_client._handle_response(_answer(data))


def test_decodes_on_several_threads_at_once_each_give_their_own_answer(root_client):
    # each thread reuses its own nodes from one decode to the next
    import threading
    frames = [pd.DataFrame({"a": [float(i)] * (50 + i), "b": ["x%d" % i] * (50 + i)}) for i in range(4)]
    bodies = [_answer(pickle.dumps(f, protocol=4 + i % 2)) for i, f in enumerate(frames)]
    errors = []

    def run(i):
        try:
            for _ in range(30):
                pd.testing.assert_frame_equal(root_client._handle_response(bodies[i]), frames[i])
                assert root_client._handle_response(_answer(pickle.dumps(list(range(i)), protocol=2))) == list(range(i))
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors


@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
def test_honest_answers_that_share_one_value_many_times_load(root_client, protocol):
    # the densest honest answers measured for the memory budget: one memoized value under every row
    rows = 100000
    frame = pd.DataFrame({"none": np.array([None] * rows, object), "text": np.array(["x" * 20] * rows, object),
                          "pair": pd.Series([(1, 2)] * rows, dtype=object), "n": np.arange(rows)})
    data = pickle.dumps(frame, protocol=protocol)
    pd.testing.assert_frame_equal(root_client._handle_response(_answer(data)), pickle.loads(data))


SMALL_CONTAINERS = {
    # the most memory for each byte of answer that honest data was measured to need: a list of
    # 100 000 empty lists at protocols 4 and 5 (about 76 bytes for each byte), and their neighbours
    "empty lists": lambda n: [[] for _ in range(n)],
    "1-tuples": lambda n: [(i,) for i in range(n)],
    "empty tuples": lambda n: [() for _ in range(n)],
    "empty dicts": lambda n: [{} for _ in range(n)],
    "tuples of empty lists": lambda n: [([],) for _ in range(n)],
    "empty sets": lambda n: [set() for _ in range(n)],
}


@pytest.mark.parametrize("protocol", [0, 2, 4, 5])
@pytest.mark.parametrize("shape", sorted(SMALL_CONTAINERS))
def test_honest_answers_of_many_small_containers_load(root_client, shape, protocol):
    value = SMALL_CONTAINERS[shape](100000)
    data = pickle.dumps(value, protocol=protocol)
    assert root_client._handle_response(_answer(data)) == pickle.loads(data) == value
