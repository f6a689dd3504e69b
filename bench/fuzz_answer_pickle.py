"""Fuzz the answer unpickling (reader and rebuilder) with hypothesis.

Feeds the client's answer decoding random bytes and mutations of real pickles
(numpy arrays and dtypes, pandas frames, series, indexes, timestamps and
offsets, builtin and datetime values, in every protocol): bytes flipped,
cut, repeated or spliced with other pickles' opcodes, memo puts and gets
inserted. Answers that share one object through the memo many times over (a
bytes object under many arrays, one array state under many reconstructions,
one block placement under many blocks) are made with random counts and sizes,
and mutated too. Every input must give a value or an ordinary exception; a
crash or a sanitizer report is a finding. What loads is used a little (repr,
len) the way a caller would.

Three more kinds of input: record dtypes written opcode by opcode with field
offsets, record sizes and subarray shapes drawn around the limits of 32 and
64 bits (nested, with object fields among them), arrays shared through the
memo between an object made from them and the answer's other items (the
shared array is then overwritten and the object used), and data nested up to
and past the nesting limit, decoded on a thread with a 256 KiB stack.

Meant to run against a build with AddressSanitizer:

    pip install hypothesis
    pip install . -Cbuild-dir=/tmp/kvbuild-asan -Cinstall.strip=false \
        -Ccmake.define.CMAKE_CXX_FLAGS="-fsanitize=address -fno-omit-frame-pointer -g" \
        -Ccmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address
    LD_PRELOAD=$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
        python bench/fuzz_answer_pickle.py --examples 20000
(with libstdc++ preloaded after libasan, or ASan aborts at the first C++ exception).
"""
import argparse
import collections
import copyreg
import datetime
import os
import pickle
import queue
import sys
import tempfile
import threading
import zlib
import zoneinfo

os.environ.setdefault("HOME", tempfile.mkdtemp())

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from korvane.mod.velto.utils.vlrpc import APIClient  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from pickleops import New, Reduce, glob, num, raw, text, tup  # noqa: E402

VALUES = [
    1, 2.5, "文", b"\x00", bytearray(b"x"), None, (1, [2, {3: 4}]), {1, 2}, frozenset([3]), complex(1, 2), range(3),
    slice(1, 2), datetime.datetime(2024, 1, 2, 9, 30, tzinfo=zoneinfo.ZoneInfo("Asia/Shanghai")),
    datetime.timedelta(days=1), collections.OrderedDict(a=1), collections.defaultdict(list, a=[1]),
    collections.deque([1], 3), collections.Counter("aab"),
    np.arange(6).reshape(2, 3), np.array(["a", 1], dtype=object), np.zeros(2, dtype=[("x", "i8"), ("s", "U4")]),
    np.array([(1, "a", [2.5, 3.5])], dtype=[("n", "i1"), ("o", "O"), ("v", "f8", (2,))]), np.float64(1.5),
    np.datetime64("2024-01-02"), np.dtype("f8", metadata={"k": 1}), np.ones((2, 2), order="F"),
    pd.DataFrame({"a": [1, 2], "b": [1.5, np.nan], "c": ["x", "y"], "d": pd.to_datetime(["2024-01-01", "2024-01-02"])}),
    pd.DataFrame({"a": [1.0, 2.0]}, index=pd.date_range("2024-01-01", periods=2, freq="min", tz="Asia/Shanghai")),
    pd.DataFrame({"a": [1, 2]}, index=pd.MultiIndex.from_tuples([("x", 1), ("y", 2)], names=["k", "n"])),
    pd.Series(["a", "b"], dtype="category"), pd.Series([1, None], dtype="Int64"), pd.Series(["a", None], dtype="string"),
    pd.Series([True, None], dtype="boolean"), pd.period_range("2024-01", periods=2, freq="M"),
    pd.timedelta_range("1D", periods=2), pd.CategoricalIndex(["a", "b"]), pd.bdate_range("2024-01-01", periods=3),
    pd.Timestamp("2024-01-02", tz="Asia/Shanghai"), pd.Timedelta("1D"), pd.NaT, pd.offsets.Week(weekday=2),
]
SEEDS = [pickle.dumps(v, protocol=p) for v in VALUES for p in range(6)]

RECONSTRUCT = np.ndarray.__reduce__(np.arange(1))[0]


class R(object):
    # pickles as func(*args) with a state
    def __init__(self, func, args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return self.func, self.args, self.state


class New(R):
    # pickles as a NEWOBJ of the class it names
    @property
    def __class__(self):
        return self.args[0]


def frame_of_blocks(blocks, axes):
    from pandas._libs.internals import _unpickle_block
    from pandas.core.internals.managers import BlockManager
    mgr = R(BlockManager, (tuple(R(_unpickle_block, b) for b in blocks), axes))
    return New(copyreg.__newobj__, (pd.DataFrame,), {"_mgr": mgr, "_typ": "dataframe", "_metadata": [], "attrs": {},
                                                     "_flags": {"allows_duplicate_labels": True}})


@st.composite
def shared(draw):
    # one object under many others, through the memo
    count = draw(st.integers(1, 60))
    size = draw(st.integers(0, 64))
    kind = draw(st.sampled_from(["bytes", "state", "placement", "values"]))
    data = bytes(range(256)) * (size // 32 + 1)
    data = data[:size * 8]
    state = (1, (size,), np.dtype("f8"), False, data)
    if kind == "bytes":
        obj = [R(RECONSTRUCT, (np.ndarray, (0,), b"b"), (1, (size,), np.dtype("f8"), False, data)) for _ in range(count)]
    elif kind == "state":
        obj = [R(RECONSTRUCT, (np.ndarray, (0,), b"b"), state) for _ in range(count)]
    else:
        placement = slice(0, draw(st.integers(0, 8)), 1)
        values = np.zeros((draw(st.integers(0, 3)), size))
        obj = frame_of_blocks([(values if kind == "values" else np.zeros((1, size)), placement, 2)] * count,
                              [pd.RangeIndex(draw(st.integers(0, 8))), pd.RangeIndex(size)])
    return pickle.dumps(obj, protocol=draw(st.integers(0, 5)))


class MemoShared(bytes):
    """A pickle made by shared(), told apart from the other kinds of input."""


class Response(object):
    def __init__(self, content):
        self.content, self.status_code = content, 200


CLIENT = APIClient(base_url="http://127.0.0.1:1/sdk/")


def load(data):
    try:
        # The body's own unpickling is what is fuzzed; zlib then refuses what it gave.
        value = CLIENT._handle_response(Response(data))
    except Exception:
        return
    repr(value)


def load_answer(data):
    try:
        return CLIENT._handle_response(Response(pickle.dumps(zlib.compress(data))))
    except Exception:
        return None


def use(value):
    repr(value)
    for item in value if isinstance(value, tuple) else (value,):
        repr(item)
        try:
            np.asarray(item)
            item[:1]
        except Exception:
            pass


# ----------------------------------------------------------- record layouts

CORE = np.ndarray.__reduce__(np.arange(1))[0].__module__.encode()
EDGES = [0, 1, 4, 7, 8, 16, 2 ** 31 - 9, 2 ** 31 - 8, 2 ** 31 - 1, 2 ** 31, 2 ** 32 - 8, 2 ** 32, 2 ** 32 + 1,
         2 ** 62, 2 ** 63 - 8, 2 ** 63 - 1, -1, -8, -(2 ** 31), -(2 ** 63)]


def dtype_op(code, state):
    return glob(b"numpy", b"dtype") + tup(text(code), b"I00\n", b"I01\n") + b"R" + state + b"b"


def plain_dtype(code, order="<"):
    return dtype_op(code, tup(num(3), text(order), b"N", b"N", b"N", num(-1), num(-1), num(0)))


OBJ = dtype_op("O8", tup(num(3), text("|"), b"N", b"N", b"N", num(-1), num(-1), num(63)))
LEAVES = [plain_dtype("i8"), plain_dtype("f4"), plain_dtype("i1", "|"), plain_dtype("S3", "|"), OBJ]


@st.composite
def layouts(draw, depth=0):
    """Opcodes of a dtype: a leaf, a subarray or a record, sizes drawn near the edges."""
    size = st.one_of(st.sampled_from(EDGES), st.integers(-16, 64))
    kind = draw(st.sampled_from(["leaf", "leaf", "sub", "record"] if depth < 3 else ["leaf"]))
    if kind == "leaf":
        return draw(st.sampled_from(LEAVES))
    if kind == "sub":
        base = draw(layouts(depth + 1))
        shape = draw(st.lists(st.one_of(st.sampled_from([0, 1, 2, 2 ** 31, 2 ** 32, 2 ** 62]), st.integers(0, 4)),
                              min_size=1, max_size=3))
        return dtype_op("V8", tup(num(3), text("|"), tup(base, tup(*[num(n) for n in shape])), b"N", b"N",
                                  num(draw(size)), num(1), num(draw(st.sampled_from([0, 16, 63])))))
    count = draw(st.integers(1, 4))
    names = ["f%d" % i for i in range(count)]
    layout = b"(" + b"".join(text(n) + tup(draw(layouts(depth + 1)), num(draw(size))) for n in names) + b"d"
    return dtype_op("V8", tup(num(3), text("|"), b"N", tup(*[text(n) for n in names]), layout, num(draw(size)),
                              num(1), num(draw(st.sampled_from([0, 16, 27, 63, 0x80 | 16])))))


@st.composite
def record_arrays(draw):
    dt = draw(layouts())
    rows = draw(st.integers(0, 3))
    if draw(st.booleans()):  # raw bytes, or items as for an array that holds objects
        data = raw(bytes(draw(st.sampled_from([0, 1, 8, 16, 24, 64]))))
    else:
        item = tup(*[num(draw(st.integers(0, 9))) for _ in range(draw(st.integers(0, 3)))])
        data = b"(" + item * rows + b"l"
    if draw(st.booleans()):
        return dt + b"."
    return (glob(CORE, b"_reconstruct") + tup(glob(b"numpy", b"ndarray"), tup(num(0)), raw(b"b")) + b"R"
            + tup(num(1), tup(num(rows)), dt, b"I00\n", data) + b"b.")


# ------------------------------------------------------ arrays shared in the memo

def _shared_makers():
    from pandas.core.indexes.base import _new_Index

    def multi(a):
        return Reduce(_new_Index, (pd.MultiIndex, {"levels": [pd.Index(range(200))], "codes": [a], "names": [None],
                                                   "sortorder": None}))

    return {
        "i1": [lambda a: pd.Categorical.from_codes(a % 2, ["x", "y"]), multi],
        "i8": [lambda a: pd.arrays.PeriodArray(a, dtype=pd.PeriodDtype("D")),
               lambda a: pd.arrays.IntegerArray(a, np.zeros(len(a), bool)),
               lambda a: pd.DatetimeIndex(a.view("M8[ns]")),
               lambda a: pd.Series(pd.arrays.PeriodArray(a, dtype=pd.PeriodDtype("M")))],
        "bool": [lambda a: pd.arrays.BooleanArray(a, a)],
        "O": [lambda a: pd.arrays.StringArray(a), lambda a: New(copyreg.__newobj__, (pd.DataFrame,), {"_mgr": None, "attrs": {"a": a}})],
    }


SHARED_MAKERS = _shared_makers()


@st.composite
def shared_arrays(draw):
    """(array, object made over the same array, ...) pickled with one memo entry for the array."""
    kind = draw(st.sampled_from(["i1", "i8", "bool", "O"]))
    n = draw(st.integers(1, 5))
    if kind == "O":
        arr = np.array(["t%d" % i for i in range(n)], dtype=object)
    elif kind == "bool":
        arr = np.array([draw(st.booleans()) for _ in range(n)])
    else:
        arr = np.array([draw(st.integers(0, 1)) for _ in range(n)], dtype=kind)
    made = [draw(st.sampled_from(SHARED_MAKERS[kind]))(arr) for _ in range(draw(st.integers(1, 2)))]
    items = made + [arr] * draw(st.integers(1, 2))
    order = draw(st.permutations(range(len(items))))
    value = tuple(items[i] for i in order)
    data = bytearray(pickle.dumps(value, protocol=draw(st.integers(2, 5))))
    if draw(st.booleans()) and len(data) > 4:  # and a byte changed here or there
        data[draw(st.integers(2, len(data) - 2))] = draw(st.integers(0, 255))
    return bytes(data), draw(st.sampled_from([0, 1, 127, -128, 2 ** 40, -1, None]))


def poison(value, fill):
    """Overwrite every plain numpy array of the answer, then use the rest."""
    if not isinstance(value, tuple):
        return
    for item in value:
        if type(item) is np.ndarray and item.flags.writeable:
            try:
                item[...] = fill if item.dtype != object else "x" if fill is None else fill
            except Exception:
                pass
    use(value)


# ------------------------------------------------------------ deep data, small stack

def _nest(kind, depth):
    if kind == "record":
        dt = np.dtype("i8")
        for _ in range(depth):
            dt = np.dtype([("a", dt)])
        return dt
    value = None if kind != "series" else 1
    for _ in range(depth):
        if kind == "list":
            value = [value]
        elif kind == "dict":
            value = {1: value}
        elif kind == "object array":
            box = np.empty(1, object)
            box[0] = value
            value = box
        elif kind == "series":
            value = pd.Series([value])
        else:
            value = (value, 1)
    return value


def _deep_seeds():
    # pickled up front: the pickler writes deep data recursively, beyond hypothesis' recursion limit
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(100000)
    try:
        return [pickle.dumps(_nest(kind, depth), protocol=protocol)
                for kind in ("record", "list", "dict", "object array", "series", "tuple")
                for depth in (1, 20, 60, 100, 200, 300, 400, 499, 500, 501, 520) for protocol in (2, 5)]
    finally:
        sys.setrecursionlimit(limit)


DEEP = _deep_seeds()


@st.composite
def deep(draw):
    data = bytearray(draw(st.sampled_from(DEEP)))
    if draw(st.booleans()):
        data[draw(st.integers(2, len(data) - 2))] = draw(st.integers(0, 255))
    return bytes(data)


class SmallStack(object):
    """One worker thread with a 256 KiB stack that decodes what it is given."""

    def __init__(self):
        self.jobs, self.done = queue.Queue(), queue.Queue()
        old = threading.stack_size(256 * 1024)
        threading.Thread(target=self.run, daemon=True).start()
        threading.stack_size(old)

    def run(self):
        while True:
            data = self.jobs.get()
            value = load_answer(data)
            if value is not None:
                repr(value)
            self.done.put(True)

    def decode(self, data):
        self.jobs.put(data)
        self.done.get()


@st.composite
def mutated(draw):
    data = bytearray(draw(st.one_of(st.sampled_from(SEEDS), shared())))
    for _ in range(draw(st.integers(1, 6))):
        how = draw(st.sampled_from(["flip", "cut", "insert", "repeat", "splice", "digit", "memo"]))
        if not data:
            break
        at = draw(st.integers(0, len(data) - 1))
        if how == "flip":
            data[at] = draw(st.integers(0, 255))
        elif how == "cut":
            del data[at:at + draw(st.integers(1, 16))]
        elif how == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=12))
        elif how == "repeat":
            end = min(len(data), at + draw(st.integers(1, 40)))
            data[at:at] = data[at:end] * draw(st.integers(1, 4))
        elif how == "splice":
            other = draw(st.sampled_from(SEEDS))
            start = draw(st.integers(0, len(other) - 1))
            data[at:at] = other[start:start + draw(st.integers(1, 200))]
        elif how == "memo":  # a put or a get of a near key
            op = draw(st.sampled_from([b"h", b"q", b"\x94", b"g", b"p"]))
            key = draw(st.integers(0, 12))
            data[at:at] = op + (b"%d\n" % key if op in (b"g", b"p") else b"" if op == b"\x94" else bytes([key]))
        else:
            data[at] = ord(str(draw(st.integers(0, 9))))
    return bytes(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", type=int, default=5000)
    args = parser.parse_args()
    options = settings(max_examples=args.examples, deadline=None, database=None,
                       suppress_health_check=list(HealthCheck))

    small = SmallStack()
    counts = collections.Counter()

    @options
    @given(st.one_of(mutated(), st.binary(max_size=300), shared().map(MemoShared), record_arrays(), shared_arrays(),
                     deep()))
    def fuzz(data):
        if isinstance(data, MemoShared):
            counts["memo sharing"] += 1
            load(bytes(data))
        elif isinstance(data, tuple):
            counts["shared"] += 1
            poison(load_answer(data[0]), data[1])
        elif data.startswith(glob(b"numpy", b"dtype")) or data.startswith(glob(CORE, b"_reconstruct")):
            counts["record"] += 1
            value = load_answer(data)
            if value is not None:
                use(value)
        elif data[:1] == b"\x80" and len(data) > 300:
            counts["deep"] += 1
            small.decode(data)
        else:
            counts["mutated or random"] += 1
            load(data)

    fuzz()
    print("done: %d examples (%s)" % (args.examples, ", ".join("%s %d" % kv for kv in sorted(counts.items()))))


if __name__ == "__main__":
    main()
