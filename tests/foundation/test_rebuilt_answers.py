"""What the rebuild of an answer makes: record layouts checked before numpy sees
them, checked data kept private, datetime values through their constructors,
deep data on a thread with a small stack, names that are not valid text, pytz
zones found without growing pytz's caches, and honest frames equal to what
pickle.loads makes of them. Answers that could crash the process run in a
subprocess under an address-space limit."""
import datetime
import json
import pickle
import warnings
import zlib

import numpy as np
import pandas as pd
import pytest
import pytz

from korvane.mod.velto.utils.vlrpc import APIClient


class Response(object):
    def __init__(self, content):
        self.content, self.status_code = content, 200


def load(client, data):
    return client._handle_response(Response(pickle.dumps(zlib.compress(data))))


@pytest.fixture
def client():
    return APIClient(base_url="http://127.0.0.1:1/sdk/")


# Opcode builders shared by the subprocess scripts below (prefixed to each).
OPCODES = r"""
    import copyreg, json, pickle, pickletools, resource, struct, sys, threading, zlib
    import numpy as np
    import pandas as pd
    from korvane.mod.velto.utils.vlrpc import APIClient

    from pickleops import glob, tup, num, text, raw

    def dtype(code, state):
        return glob(b"numpy", b"dtype") + tup(text(code), b"I00\n", b"I01\n") + b"R" + state + b"b"

    def plain(code, order="<"):
        return dtype(code, tup(num(3), text(order), b"N", b"N", b"N", num(-1), num(-1), num(0)))

    def record(fields, itemsize, flags=16):
        # fields: (name, dtype opcodes, offset)
        names = tup(*[text(name) for name, _, _ in fields])
        layout = b"(" + b"".join(text(name) + tup(dt, num(off)) for name, dt, off in fields) + b"d"
        return dtype("V%d" % min(itemsize, 8), tup(num(3), text("|"), b"N", names, layout, num(itemsize), num(1), num(flags)))

    def subarray(base, shape, itemsize):
        return dtype("V8", tup(num(3), text("|"), tup(base, tup(*[num(n) for n in shape])), b"N", b"N",
                               num(itemsize), num(1), num(0)))

    CORE = np.ndarray.__reduce__(np.arange(1))[0].__module__.encode()

    def array(shape, dt, data):
        return (glob(CORE, b"_reconstruct") + tup(glob(b"numpy", b"ndarray"), tup(num(0)), raw(b"b")) + b"R"
                + tup(num(1), tup(*[num(n) for n in shape]), dt, b"I00\n", data) + b"b")

    OBJ = dtype("O8", tup(num(3), text("|"), b"N", b"N", b"N", num(-1), num(-1), num(63)))
    I8 = plain("i8")

    class Response(object):
        def __init__(self, content):
            self.content, self.status_code = content, 200

    client = APIClient(base_url="http://127.0.0.1:1/sdk/")

    def load(data):
        return client._handle_response(Response(pickle.dumps(zlib.compress(data))))

    def limit_memory():
        # Allocations beyond a gigabyte more than the interpreter holds now fail loudly.
        usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (usage + (1 << 30), resource.RLIM_INFINITY))
"""

REFUSED = OPCODES + r"""
    cases = {}
    # record layouts whose offsets or sizes reach far beyond their records
    for name, dt, off in [("i8", I8, 2 ** 31 - 1), ("i8-offset-2g", I8, 2 ** 31), ("i8-offset-4g", I8, 2 ** 32 + 1),
                          ("i8-offset-max", I8, 2 ** 63 - 1), ("object", OBJ, 2 ** 31 - 1), ("i8-negative", I8, -1)]:
        data = b"(" + tup(num(1)) + tup(num(2)) + b"l" if dt is OBJ else raw(bytes(16))
        cases["record-" + name] = array((2,), record([("a", dt, off)], 8), data) + b"."
    cases["record-itemsize-huge"] = array((0,), record([("a", I8, 0)], 2 ** 40), raw(b"")) + b"."
    cases["record-itemsize-negative"] = array((0,), record([("a", I8, 0)], -8), raw(b"")) + b"."
    inner = record([("x", I8, 0)], 8)
    cases["record-nested-offset"] = array((2,), record([("n", inner, 2 ** 31 - 1)], 8), raw(bytes(16))) + b"."
    far_inner = record([("x", I8, 2 ** 31 - 1)], 8)
    cases["record-nested-inner-offset"] = array((2,), record([("n", far_inner, 0)], 8), raw(bytes(16))) + b"."
    cases["record-subarray-overflow"] = array((1,), record([("v", subarray(I8, (2 ** 31, 2 ** 31), 8), 0)], 8),
                                              raw(bytes(8))) + b"."
    cases["subarray-size-mismatch"] = array((1,), subarray(I8, (4,), 8), raw(bytes(8))) + b"."
    cases["record-objects-overlap-i8"] = array((1,), record([("o", OBJ, 0), ("i", I8, 4)], 16),
                                               b"(" + tup(num(1), num(2)) + b"l") + b"."
    cases["record-objects-overlap-objects"] = array((1,), record([("o", OBJ, 0), ("p", OBJ, 0)], 8),
                                                    b"(" + tup(num(1), num(2)) + b"l") + b"."
    cases["record-text-huge"] = array((1,), record([("s", plain("S99999999999", "|"), 0)], 8), raw(bytes(8))) + b"."
    # datetime values whose packed fields the constructors refuse
    for name, kind, state in [("date-year-0", b"date", b"\x00\x00\x01\x01"), ("date-day-0", b"date", b"\x07\xe8\x01\x00"),
                              ("date-day-99", b"date", b"\x07\xe8\x01\x63"), ("date-month-13", b"date", b"\x07\xe8\x0d\x01"),
                              ("date-5-bytes", b"date", b"\x07\xe8\x01\x01\x00"),
                              ("datetime-hour-255", b"datetime", b"\x07\xe8\x01\x01\xff\x00\x00\x00\x00\x00"),
                              ("datetime-year-0", b"datetime", b"\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00"),
                              ("datetime-microsecond-2m", b"datetime", b"\x07\xe8\x01\x01\x00\x00\x00\x1f\xff\xff"),
                              ("time-hour-255", b"time", b"\xff\x00\x00\x00\x00\x00"),
                              ("time-minute-99", b"time", b"\x01\x63\x00\x00\x00\x00")]:
        cases[name] = b"\x80\x03" + glob(b"datetime", kind) + tup(raw(state)) + b"R."
    cases["datetime-tz-text"] = (b"\x80\x03" + glob(b"datetime", b"datetime")
                                 + tup(raw(b"\x07\xe8\x01\x01\x00\x00\x00\x00\x00\x00"), text("UTC")) + b"R.")
    # names and keys that are not valid text (a lone surrogate), and flags keyed by other than text
    SUR = "\ud800"
    cases["stack-global-module"] = b"\x80\x04" + text(SUR) + text("x") + b"\x93)R."
    cases["stack-global-name"] = b"\x80\x04" + text("builtins") + text(SUR) + b"\x93)R."
    cases["dtype-code"] = b"\x80\x03" + glob(b"numpy", b"dtype") + tup(text(SUR), b"I00\n", b"I01\n") + b"R."
    cases["dtype-byte-order"] = plain("f8", SUR) + b"."
    cases["dtype-field-name"] = array((1,), record([(SUR, I8, 0)], 8), raw(bytes(8))) + b"."
    cases["zoneinfo-key"] = (b"\x80\x04" + glob(b"builtins", b"getattr") + tup(glob(b"zoneinfo", b"ZoneInfo"), text("_unpickle"))
                             + b"R" + tup(text(SUR), b"K\x01") + b"R.")
    cases["pytz-name"] = b"\x80\x03" + glob(b"pytz", b"_p") + tup(text(SUR)) + b"R."
    cases["period-dtype-freq"] = b"\x80\x03" + glob(b"pandas.core.dtypes.dtypes", b"PeriodDtype") + tup(text(SUR)) + b"R."

    from pickleops import New

    state = pd.DataFrame().__reduce_ex__(4)[2]
    for name, change in [("frame-state-key", {SUR: 1}), ("frame-flags-key", {"_flags": {1: True}}),
                         ("frame-flags-surrogate", {"_flags": {SUR: True}})]:
        cases[name] = pickle.dumps(New(pd.DataFrame, dict(state, **change)), protocol=4)
    cases["index-state-key"] = (b"\x80\x04" + glob(b"pandas.core.indexes.base", b"_new_Index")
                                + tup(glob(b"pandas.core.indexes.base", b"Index"), b"}" + text(SUR) + b"Ns") + b"R.")
    cases["tzdtype-unit"] = (b"\x80\x04" + glob(b"copyreg", b"__newobj__") + tup(glob(b"pandas.core.dtypes.dtypes", b"DatetimeTZDtype"))
                             + b"R}" + text("unit") + text(SUR) + b"s" + text("tz") + glob(b"pytz", b"_UTC") + b")Rs" + b"b.")

    limit_memory()
    results = {}
    for name, data in cases.items():
        try:
            value = load(data)
        except pickle.UnpicklingError:
            results[name] = "refused"
        except Exception as exc:
            results[name] = "%s: %s" % (type(exc).__name__, exc)
        else:
            results[name] = "loaded: %r" % (value,)
    print(json.dumps(results))
"""


def _cases(py, script, tmp_path):
    proc = py(script, home=tmp_path, check=False, env={"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


def test_layouts_dates_and_names_that_do_not_hold_are_refused(py, tmp_path):
    results = _cases(py, REFUSED, tmp_path)
    assert len(results) > 35
    assert {name: r for name, r in results.items() if r != "refused"} == {}


SHARED = OPCODES + r"""
    from pandas.core.indexes.base import _new_Index
    from pickleops import Reduce as R

    codes = np.array([0, 1], "i1")
    mask = np.array([False, True])
    ordinals = np.array([650, 651], "i8")
    stamps = np.array(["2024-01-01", "2024-01-02"], "M8[ns]")
    texts = np.array(["a", "b"], object)
    mi = R(_new_Index, (pd.MultiIndex, {"levels": [pd.Index(["a", "b"])], "codes": [codes], "names": [None],
                                       "sortorder": None}))
    shared = {
        # (the array shared through the memo, the object made from it, what the array's change would break)
        "categorical": (codes, pd.Categorical.from_codes(codes, ["a", "b"]), 127),
        "multiindex": (codes, mi, 100),
        "masked-mask": (mask, pd.arrays.IntegerArray(np.array([1, 2]), mask), True),
        "masked-data": (ordinals, pd.arrays.IntegerArray(ordinals, mask), -1),
        "period": (ordinals, pd.arrays.PeriodArray(ordinals, dtype=pd.PeriodDtype("M")), 2 ** 62),
        "datetime-freq": (stamps, pd.DatetimeIndex(stamps, freq="D"), np.datetime64("2030-01-01", "ns")),
        "string": (texts, pd.arrays.StringArray(texts), 5),
    }
    limit_memory()
    results = {}
    for name, (array, made, poison) in shared.items():
        for order in ("array first", "array last"):
            value = (array, made) if order == "array first" else (made, array)
            data = pickle.dumps(value, protocol=4)
            assert data.count(b"h") or data.count(b"\x94")  # memoized: the array is pickled once
            got = load(data)
            arr, obj = (got[0], got[1]) if order == "array first" else (got[1], got[0])
            before = repr(obj)
            assert arr.flags.writeable, name  # as pickle.loads gives it
            arr[:] = poison
            repr(obj)
            np.asarray(obj)
            obj[:1]
            results[name + ", " + order] = repr(obj) == before
    print(json.dumps(results))
"""


def test_checked_data_is_private_to_what_was_made_from_it(py, tmp_path):
    results = _cases(py, SHARED, tmp_path)
    assert len(results) == 14
    assert all(results.values()), results


SMALL_STACK = OPCODES + r"""
    sys.setrecursionlimit(100000)
    answers = {}
    not_made = []

    def dumped(name, value, protocol):
        # Some interpreters (3.12's fixed C recursion limit) cannot pickle the
        # deepest values at all: those cases are left out there.
        try:
            answers[name] = pickle.dumps(value, protocol=protocol)
        except RecursionError:
            not_made.append(name)

    for depth in (20, 100, 300, 499):
        dt = np.dtype("i8")
        for _ in range(depth):
            dt = np.dtype([("a", dt)])
        dumped("record %d" % depth, dt, 4)
        dumped("record array %d" % depth, np.zeros(2, dt), 2)
        answers["lists %d" % depth] = b"\x80\x02" + b"]" * depth + b"a" * (depth - 1) + b"."
        answers["tuples %d" % depth] = b"\x80\x02" + b"(" * depth + b"t" * depth + b"."
        nested = {"dicts": {}, "object arrays": None, "frozensets": frozenset(), "series": 1}
        for _ in range(depth):
            box = np.empty(1, object)
            box[0] = nested["object arrays"]
            nested = {"dicts": {1: nested["dicts"]}, "object arrays": box,
                      "frozensets": frozenset([nested["frozensets"]]), "series": pd.Series([nested["series"]])}
        for kind, value in nested.items():
            dumped("%s %d" % (kind, depth), value, 2 if kind == "series" else 4)
    results = {name: "not made" for name in not_made}

    def decode():
        for name, data in answers.items():
            try:
                load(data)
                results[name] = "loaded"
            except pickle.UnpicklingError:
                results[name] = "refused"
            except Exception as exc:
                results[name] = "%s: %s" % (type(exc).__name__, exc)

    limit_memory()
    threading.stack_size(256 * 1024)
    worker = threading.Thread(target=decode)
    worker.start()
    worker.join()
    print(json.dumps(results))
"""


def test_deep_answers_on_a_small_stack_decode_or_are_refused(py, tmp_path):
    results = _cases(py, SMALL_STACK, tmp_path)
    assert len(results) == 32
    made = {name for name, r in results.items() if r != "not made"}
    assert {name for name in results if name.endswith((" 20", " 100"))} <= made, results
    assert {results[name] for name in made} <= {"loaded", "refused"}, results
    # shallow data still decodes there, and the builtin containers at every depth
    loaded = {name for name, r in results.items() if r == "loaded"}
    assert {name for name in results if name.endswith(" 20")} <= loaded, results
    assert {name for name in made if name.split()[0] in ("lists", "tuples", "dicts", "frozensets")} <= loaded, results


def test_times_and_dates_decode_through_their_constructors(client):
    values = [datetime.date(1, 1, 1), datetime.date(9999, 12, 31), datetime.datetime(2024, 11, 3, 1, 30, fold=1),
              datetime.datetime(2024, 1, 2, 9, 30, 5, 999999, tzinfo=datetime.timezone(datetime.timedelta(hours=8))),
              datetime.time(23, 59, 59, 999999, fold=1), datetime.time(9, tzinfo=datetime.timezone.utc)]
    for protocol in range(6):
        for value in values:
            data = pickle.dumps(value, protocol=protocol)
            got, want = load(client, data), pickle.loads(data)  # the fold is pickled from protocol 4 on
            assert type(got) is type(value) and got == value and repr(got) == repr(want)
            if not isinstance(value, datetime.time):
                got.ctime()


PERIOD_FRAMES = [
    pd.DataFrame({"p": pd.period_range("2024-01", periods=3, freq="M")}),
    pd.DataFrame({"a": [1.0, 2.0], "p": pd.period_range("2024-01-01", periods=2, freq="D"),
                  "q": pd.period_range("2020", periods=2, freq="Y"), "b": [3, 4]}),
    pd.DataFrame({"p": pd.period_range("2024Q1", periods=2, freq="Q"), "r": pd.period_range("2024Q3", periods=2, freq="Q")},
                 index=pd.Index(["x", "y"])),
    pd.DataFrame({"p": pd.PeriodIndex(["2024-01", None], freq="M")}),
]


@pytest.mark.parametrize("protocol", range(6))
@pytest.mark.parametrize("frame", range(len(PERIOD_FRAMES)))
def test_frames_with_period_columns_load_as_pickle_loads_them(client, frame, protocol):
    data = pickle.dumps(PERIOD_FRAMES[frame], protocol=protocol)
    want, got = pickle.loads(data), load(client, data)
    pd.testing.assert_frame_equal(got, want)
    assert list(got.dtypes) == list(want.dtypes)
    got.iloc[1:], repr(got), np.asarray(got)


def _orders(dt):
    """The byte order of a dtype and of each field and subarray base within it."""
    out = [dt.byteorder]
    if dt.subdtype:
        out += _orders(dt.subdtype[0])
    for name in dt.names or ():
        out += _orders(dt.fields[name][0])
    return out


NATIVE = [np.dtype("f8"), np.arange(3.0), np.zeros(2, dtype=[("x", "i8"), ("s", "U4"), ("v", "f4", (2,))]),
          np.dtype(">f8"), np.dtype([("b", ">i4"), ("l", "<i4")]), np.array([1.5], ">f8"), np.float32(1.5),
          pd.DataFrame({"a": [1.0], "b": [1], "c": [True], "d": pd.to_datetime(["2024-01-01"]), "e": np.float32([2])})]


@pytest.mark.parametrize("protocol", range(6))
def test_native_dtypes_come_back_as_numpys_own(client, protocol):
    for value in NATIVE:
        data = pickle.dumps(value, protocol=protocol)
        want, got = pickle.loads(data), load(client, data)
        if isinstance(value, pd.DataFrame):
            assert [_orders(d) for d in got.dtypes] == [_orders(d) for d in want.dtypes]
            assert got.dtypes.equals(want.dtypes)
            continue
        want_dt, got_dt = (want, got) if isinstance(value, np.dtype) else (want.dtype, got.dtype)
        assert _orders(got_dt) == _orders(want_dt) and got_dt == want_dt and str(got_dt) == str(want_dt)


def _pytz_state():
    from pytz import tzinfo
    zone = pytz.timezone("Asia/Shanghai")
    return list(zone._tzinfos), len(tzinfo._timedelta_cache), sorted(pytz._tzinfo_cache)


def _p(*args):
    return b"\x80\x03" + pickle.dumps(args, protocol=3)[2:-1].join([b"cpytz\n_p\n", b"R."])


def test_pytz_zones_come_from_the_zone_without_growing_pytzs_caches(client):
    zone = pytz.timezone("Asia/Shanghai")
    honest = pd.Timestamp("2024-01-02", tz="Asia/Shanghai")
    pytz.timezone("Etc/GMT+5")  # what loading the zones named below adds by itself
    before = _pytz_state()
    # the honest forms: the zone, its own tzinfos by exact key and by their offsets under another name
    assert load(client, pickle.dumps(zone)) is zone
    assert load(client, pickle.dumps(honest)) == honest
    assert load(client, _p("Asia/Shanghai", 28800, 0, "CST")) is zone._tzinfos[
        (datetime.timedelta(hours=8), datetime.timedelta(0), "CST")]
    by_offsets = load(client, _p("Asia/Shanghai", 28800, 0, "XYZ"))
    assert by_offsets is zone._tzinfos[(datetime.timedelta(hours=8), datetime.timedelta(0), "CST")]
    assert load(client, _p("UTC")) is pytz.utc and load(client, _p("Etc/GMT+5")) is pytz.timezone("Etc/GMT+5")
    # offsets the zone never had (another database's local mean time): a tzinfo kept out of the zone's cache
    for seconds in range(29000, 29200, 7):
        odd = load(client, _p("Asia/Shanghai", seconds, 0, "LMT"))
        assert odd.zone == "Asia/Shanghai" and odd._utcoffset == datetime.timedelta(seconds=seconds)
        assert odd.localize(datetime.datetime(2024, 1, 2)).utcoffset() == datetime.timedelta(hours=8)
        assert datetime.datetime(2024, 1, 2, tzinfo=odd).utcoffset() == datetime.timedelta(seconds=seconds)
    assert _pytz_state() == before
    for args in [("Asia/Shanghai", 86400, 0, "X"), ("Asia/Shanghai", 0, -86400, "X"), ("Asia/Shanghai", 1, 0),
                 ("Etc/GMT+5", 3600, 0, "X"), ("UTC", 0, 0, "UTC"), ("No/Such_Zone",), ("../../etc/passwd",)]:
        with pytest.raises(pickle.UnpicklingError):
            load(client, _p(*args))
    assert _pytz_state() == before


STEPPED = [
    pd.date_range("2024-03-09", periods=60, freq="h", tz="America/New_York"),    # across the spring change
    pd.date_range("2024-11-02 20:00", periods=40, freq="15min", tz="America/New_York"),  # and the autumn one
    pd.date_range("2024-03-01", periods=400, freq="D", tz="America/New_York"),   # both, by wall-clock days
    pd.date_range("2024-03-30", periods=5, freq="D", tz="Europe/London"),
    pd.date_range("2024-01-01", periods=5, freq="D"),
    pd.date_range("2024-01-01", periods=5, freq="2s", unit="s"),
    pd.date_range("2024-01-01", periods=5, freq="10ms", unit="ms", tz="Asia/Shanghai"),
    pd.date_range("2024-01-01", periods=1, freq="min", tz="UTC"),
    pd.date_range("2262-04-11", periods=3, freq="h"),
    pd.date_range("1677-09-22", periods=3, freq="-1h"),
    pd.DatetimeIndex([pd.Timestamp.max - pd.Timedelta(hours=1), pd.Timestamp.max], freq="h"),
    pd.date_range("2024-01-03", periods=4, freq=pd.offsets.Week()),                  # weeks from any weekday
    pd.date_range("2024-01-01", periods=4, freq=pd.offsets.WeekOfMonth(week=1, weekday=2)),
]


@pytest.mark.parametrize("index", range(len(STEPPED)))
def test_stepped_indexes_keep_their_frequency(client, index):
    for protocol in (2, 5):
        data = pickle.dumps(STEPPED[index], protocol=protocol)
        want, got = pickle.loads(data), load(client, data)
        pd.testing.assert_index_equal(got, want, exact=True)
        assert got.freq == want.freq and got.dtype == want.dtype


def _forged_index(values, dtype, freq):
    from pandas.core.indexes.datetimes import _new_DatetimeIndex
    unpickle, (_, checksum, _) = pd.Categorical(["a"]).__reduce_ex__(2)[:2]
    from pickleops import Reduce
    data = Reduce(unpickle, (pd.core.arrays.DatetimeArray, checksum, None), (dtype, values, {"_freq": freq}))
    return pickle.dumps(Reduce(_new_DatetimeIndex, (pd.DatetimeIndex, {"data": data, "name": None})), protocol=4)


HOUR = 3600 * 10 ** 9


@pytest.mark.parametrize("values, dtype, freq", [
    (np.array([0, HOUR, 2 * HOUR + 1], "M8[ns]"), np.dtype("M8[ns]"), pd.offsets.Hour(1)),
    (np.array([0, HOUR, 3 * HOUR], "M8[ns]"), pd.DatetimeTZDtype(tz="Asia/Shanghai"), pd.offsets.Hour(1)),
    (np.array(["NaT", 1, 1 + HOUR], "M8[ns]"), np.dtype("M8[ns]"), pd.offsets.Hour(1)),
    (np.array([0, 1, 2], "M8[s]"), np.dtype("M8[s]"), pd.offsets.Milli(500)),
    (np.array([2 ** 63 - 1, -(2 ** 63) + HOUR - 1], "i8").view("M8[ns]"), np.dtype("M8[ns]"), pd.offsets.Hour(1)),  # wraps
    (np.array([0, HOUR], "M8[ns]"), np.dtype("M8[s]"), pd.offsets.Hour(1)),
    (np.array([0, 0], "M8[ns]"), np.dtype("M8[ns]"), pd.offsets.Hour(0)),
    (np.array([0, -HOUR], "M8[ns]"), np.dtype("M8[ns]"), pd.offsets.Hour(1)),
])
def test_values_that_their_frequency_does_not_give_are_refused(client, values, dtype, freq):
    with pytest.raises(pickle.UnpicklingError):
        load(client, _forged_index(values, dtype, freq))


STAMPS = [datetime.datetime(2024, 1, 2, 9, 30), pd.Timestamp("2024-01-03")]
OBJECT_DATA = {
    "datetimes": pd.Series(STAMPS, dtype=object),
    "not-a-time": pd.Series([pd.NaT, pd.NaT], dtype=object),
    "timedeltas": pd.Series([datetime.timedelta(days=1), None], dtype=object),
    "text-after-datetimes": pd.Series(STAMPS * 10 + ["x"], dtype=object),
}


@pytest.mark.parametrize("protocol", [2, 5])
@pytest.mark.parametrize("name", sorted(OBJECT_DATA))
def test_object_columns_stay_objects(client, name, protocol):
    values = OBJECT_DATA[name]
    n = len(values)
    frames = [values.to_frame("o"),                                                   # one block
              pd.DataFrame({"a": np.arange(n, dtype=float), "o": values, "b": np.arange(n)}),  # blocks of one column
              pd.DataFrame({"a": np.arange(n, dtype=float), "o": values, "b": np.arange(n, dtype=float)})]
    for value in [values] + frames:
        data = pickle.dumps(value, protocol=protocol)
        want, got = pickle.loads(data), load(client, data)
        if isinstance(value, pd.Series):
            pd.testing.assert_series_equal(got, want)
            assert got.dtype == object
        else:
            pd.testing.assert_frame_equal(got, want)
            assert got.dtypes.equals(want.dtypes) and got["o"].dtype == object


@pytest.mark.parametrize("width", [6, 33, 300])
def test_frames_of_several_blocks_are_not_left_fragmented(client, width):
    # one block of float columns and a text column: wide frames must not come back as one block
    # per column, which pandas would then call fragmented on the next column added
    frame = pd.DataFrame({"c%d" % i: np.arange(4.0) + i for i in range(width - 1)})
    frame["code"] = np.array(["a", "b", "c", "d"], object)
    for protocol in (2, 5):
        data = pickle.dumps(frame, protocol=protocol)
        want, got = pickle.loads(data), load(client, data)
        pd.testing.assert_frame_equal(got, want)
        assert got.dtypes.equals(want.dtypes)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            got["more"] = 1.0
            want["more"] = 1.0
        pd.testing.assert_frame_equal(got, want)
